// Adapters between host files and the archive readers' sources and sinks.
#pragma once

#include <cstdint>

#include "archive/stream.h"
#include "host/host.h"

namespace extract {

// An open package read by ranges.
class FileSource : public archive::Source {
 public:
  explicit FileSource(const host::InputFile& file) : file_(file) {
    if (file_.Size(&size_)) size_ = 0;
  }
  std::uint64_t Size() const override { return size_; }
  // Past the end there is nothing to read, as in memory: the system may
  // refuse such an offset (one of 2^63 or more is negative to it).
  host::Error ReadAt(std::uint64_t offset, void* buf, std::size_t n,
                     std::size_t* got) const override {
    *got = 0;
    if (offset >= size_) return host::Ok();
    return file_.ReadAt(offset, buf, n, got);
  }

 private:
  const host::InputFile& file_;
  std::uint64_t size_ = 0;
};

// An open package read in sequence.
class FileStream : public archive::Stream {
 public:
  explicit FileStream(host::InputFile& file) : file_(file) {}
  host::Error Read(void* buf, std::size_t n, std::size_t* got) override {
    return file_.Read(buf, n, got);
  }

 private:
  host::InputFile& file_;
};

// Writes an entry's data to an open file and remembers a failed write, so
// that the caller can tell a write failure from a read failure.
class FileSink : public archive::Sink {
 public:
  explicit FileSink(host::OutputFile& file) : file_(file) {}
  host::Error Write(const void* data, std::size_t n) override {
    host::Error err = file_.Write(data, n);
    if (err) write_error_ = err;
    return err;
  }
  const host::Error& write_error() const { return write_error_; }

 private:
  host::OutputFile& file_;
  host::Error write_error_ = host::Ok();
};

}  // namespace extract
