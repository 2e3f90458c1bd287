#include "archive/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <string>

namespace archive {
namespace {

// zlib counts in 32-bit units; larger buffers are handed over in parts.
constexpr std::size_t kMaxStep = 1u << 30;
// Negative window bits: a raw deflate stream, no zlib header or trailer.
constexpr int kRawWindowBits = -15;

}  // namespace

Inflater::Inflater() : z_(new z_stream{}) {
  ready_ = inflateInit2(z_, kRawWindowBits) == Z_OK;
}

Inflater::~Inflater() {
  if (ready_) inflateEnd(z_);
  delete z_;
}

void Inflater::Reset() {
  if (ready_) inflateReset(z_);
  consumed_ = 0;
}

Error Inflater::Run(const unsigned char* in, std::size_t in_len,
                    unsigned char* out, std::size_t out_len, std::size_t* used,
                    std::size_t* made, bool* end) {
  *used = 0;
  *made = 0;
  *end = false;
  if (!ready_) return Error("flate: out of memory");
  z_->next_in = const_cast<unsigned char*>(in);
  z_->avail_in = static_cast<uInt>(std::min(in_len, kMaxStep));
  z_->next_out = out;
  z_->avail_out = static_cast<uInt>(std::min(out_len, kMaxStep));
  const uInt in_before = z_->avail_in;
  const uInt out_before = z_->avail_out;
  const int rc = inflate(z_, Z_NO_FLUSH);
  *used = in_before - z_->avail_in;
  *made = out_before - z_->avail_out;
  consumed_ += *used;
  switch (rc) {
    case Z_STREAM_END:
      *end = true;
      return Ok();
    case Z_OK:
    case Z_BUF_ERROR:  // no progress possible: more input or room needed
      return Ok();
    case Z_MEM_ERROR:
      return Error("flate: out of memory");
    default:  // Z_DATA_ERROR, Z_NEED_DICT
      return Error("flate: corrupt input before offset " + std::to_string(consumed_));
  }
}

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t n) {
  auto* p = static_cast<const Bytef*>(data);
  while (n > 0) {
    const uInt step = static_cast<uInt>(std::min(n, kMaxStep));
    crc = static_cast<std::uint32_t>(crc32(crc, p, step));
    p += step;
    n -= step;
  }
  return crc;
}

}  // namespace archive
