/*
 * Copies bytes out of memory, a read-ahead window or a put-back prefix, and into sinks. Reading at
 * the end of memory yields a zero count, not an error. The window moves during const reads, so
 * concurrent callers need their own ReadAheadSource.
 */
#include "archive/stream.h"

#include <algorithm>
#include <cstring>

namespace archive {

Error MemorySource::ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) const {
  *got = 0;
  if (offset >= bytes_.size()) return Ok();
  *got = std::min<std::uint64_t>(n, bytes_.size() - offset);
  std::memcpy(buf, bytes_.data() + offset, *got);
  return Ok();
}

Error ReadAheadSource::ReadAt(std::uint64_t offset, void* buf, std::size_t n,
                              std::size_t* got) const {
  *got = 0;
  if (n >= window_size_ / 2) return inner_.ReadAt(offset, buf, n, got);
  // Subtracting instead of adding keeps huge offsets from wrapping. With 262144 bytes held from 0,
  // 20 bytes at 262134 miss, as only 10 remain.
  const bool inside = offset >= start_ && offset - start_ <= len_ && n <= len_ - (offset - start_);
  if (!inside) {
    // Read ahead from here: the window ends short only where the source does.
    if (!window_) window_.reset(new unsigned char[window_size_]);
    len_ = 0;
    start_ = offset;
    if (Error err = inner_.ReadAt(offset, window_.get(), window_size_, &len_)) {
      // A failed read may have set a count; zero makes the next nonempty small read refill.
      len_ = 0;
      return err;
    }
  }
  const std::size_t at = static_cast<std::size_t>(offset - start_);
  *got = std::min(n, len_ - at);
  std::memcpy(buf, window_.get() + at, *got);
  return Ok();
}

Error Sink::Hole(std::uint64_t n) {
  // One zero buffer serves every step: 150000 bytes go out as 65536, 65536 and 18928.
  const std::string zeros(static_cast<std::size_t>(std::min<std::uint64_t>(n, kChunk)), '\0');
  while (n > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, zeros.size()));
    if (Error err = Write(zeros.data(), step)) return err;
    n -= step;
  }
  return Ok();
}

Error MemoryStream::Read(void* buf, std::size_t n, std::size_t* got) {
  *got = std::min(n, bytes_.size() - pos_);
  std::memcpy(buf, bytes_.data() + pos_, *got);
  pos_ += *got;
  return Ok();
}

Error PrefixedStream::Read(void* buf, std::size_t n, std::size_t* got) {
  if (pos_ < head_.size()) {
    *got = std::min(n, head_.size() - pos_);
    std::memcpy(buf, head_.data() + pos_, *got);
    pos_ += *got;
    // Frees the prefix; later reads then go to |rest_|.
    if (pos_ == head_.size()) std::string().swap(head_), pos_ = 0;
    return Ok();
  }
  return rest_.Read(buf, n, got);
}

Error StringSink::Write(const void* data, std::size_t n) {
  // Refuses a piece whole: with limit 10 and 8 held, 3 bytes append nothing.
  if (n > limit_ - out_->size()) return Error("content too long");
  out_->append(static_cast<const char*>(data), n);
  return Ok();
}

}  // namespace archive
