#include "archive/inflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <string>

namespace archive {
namespace {

// ISA-L counts in 32-bit units; larger buffers are handed over in parts.
constexpr std::size_t kMaxStep = 1u << 30;

}  // namespace

Inflater::Inflater() : state_(std::make_unique<inflate_state>()) { Reset(Trailer::kNone); }

Inflater::~Inflater() = default;

void Inflater::Reset(Trailer trailer) {
  isal_inflate_init(state_.get());
  // Raw deflate data, the CRC-32 of the output kept as it is made; for a
  // gzip member the trailer after the data is checked too.
  state_->crc_flag = trailer == Trailer::kGzip ? ISAL_GZIP_NO_HDR_VER : ISAL_GZIP_NO_HDR;
  consumed_ = 0;
}

Error Inflater::Run(const unsigned char* in, std::size_t in_len, unsigned char* out,
                    std::size_t out_len, std::size_t* used, std::size_t* made, bool* end) {
  inflate_state& s = *state_;
  s.next_in = const_cast<unsigned char*>(in);
  s.avail_in = static_cast<std::uint32_t>(std::min(in_len, kMaxStep));
  s.next_out = out;
  s.avail_out = static_cast<std::uint32_t>(std::min(out_len, kMaxStep));
  const std::uint32_t in_before = s.avail_in;
  const std::uint32_t out_before = s.avail_out;
  const int rc = isal_inflate(&s);
  if (rc != ISAL_DECOMP_OK && rc != ISAL_INCORRECT_CHECKSUM) {
    // ISAL_INVALID_BLOCK, ISAL_INVALID_SYMBOL, ISAL_INVALID_LOOKBACK. Its
    // fast loop stops on them with both counts short by the margins it keeps
    // at the buffers' ends, and with next_out moved past a copy it never
    // made: what this call wrote is not known, so none of it is handed out.
    // next_in is where reading stopped.
    *used = std::min(static_cast<std::size_t>(s.next_in - in), in_len);
    *made = 0;
    *end = false;
    consumed_ += *used;
    // The inflater reads ahead into a bit buffer: the whole bytes still
    // there were not looked at yet.
    const std::uint64_t ahead = s.read_in_length > 0 ? s.read_in_length / 8 : 0;
    return Error("flate: corrupt input before offset " +
                 std::to_string(consumed_ - std::min(consumed_, ahead)));
  }
  *used = in_before - s.avail_in;
  *made = out_before - s.avail_out;
  consumed_ += *used;
  *end = rc == ISAL_DECOMP_OK && s.block_state == ISAL_BLOCK_FINISH;
  if (rc == ISAL_INCORRECT_CHECKSUM) return Error("gzip: invalid checksum");
  return Ok();
}

std::uint32_t Inflater::Crc() const { return state_->crc; }

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t n) {
  auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const std::size_t step = std::min(n, kMaxStep);
    crc = crc32_gzip_refl(crc, p, step);
    p += step;
    n -= step;
  }
  return crc;
}

}  // namespace archive
