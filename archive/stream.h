// Byte sources and sinks the archive readers work on. The readers never touch
// the file system; the caller hands them bytes and takes bytes from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace archive {

using base::Error;
using base::Ok;

// The size of the pieces bytes move in: what the readers take from a stream
// at a time through their buffers.
inline constexpr std::size_t kChunk = 64 * 1024;
// The most a reader hands a sink at once: large, so that most files are
// written by one call and a large one by few (the system takes 256 KiB pieces
// for less than 64 KiB ones), yet small enough that the piece just inflated
// is still in the processor's cache when the system copies it: 1 MiB pieces
// made the copy of a 1.1 GiB file three times as dear.
inline constexpr std::size_t kPiece = 256 * 1024;

// Bytes that can be read at any offset (a ZIP package).
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads up to |n| bytes at |offset|; *got < n only at the end.
  virtual Error ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) const = 0;
};

// Bytes read in sequence (a gzip package, a tar archive).
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to |n| (> 0) bytes; *got == 0 without an error is the end.
  virtual Error Read(void* buf, std::size_t n, std::size_t* got) = 0;
};

// Where a reader delivers an entry's data, in pieces of at most kPiece bytes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Error Write(const void* data, std::size_t n) = 0;
  // Takes |n| zero bytes that the archive stores as a hole (a sparse file's),
  // of any size. Here they are written as zeros, a chunk at a time; a sink
  // over a file can leave a hole in it instead.
  virtual Error Hole(std::uint64_t n);
};

// A Source over bytes in memory (tests, small inputs).
class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  // It only views the bytes: a temporary string would be gone before use.
  explicit MemorySource(std::string&&) = delete;
  std::uint64_t Size() const override { return bytes_.size(); }
  Error ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) const override;

 private:
  std::string_view bytes_;
};

// A Source that serves small reads from a window of another read ahead, so
// that reading many small pieces in order (a ZIP package's headers and its
// small entries) costs one read of the other for many. Reads of half the
// window or more go straight through. A smaller |window| suits reads that
// skip much (the local headers alone).
class ReadAheadSource : public Source {
 public:
  static constexpr std::size_t kWindow = 256 * 1024;

  explicit ReadAheadSource(const Source& inner, std::size_t window = kWindow)
      : inner_(inner), window_size_(window) {}
  std::uint64_t Size() const override { return inner_.Size(); }
  Error ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) const override;

 private:
  const Source& inner_;
  const std::size_t window_size_;
  // What was read ahead: |len_| bytes of |inner_| from |start_|.
  mutable std::unique_ptr<unsigned char[]> window_;
  mutable std::uint64_t start_ = 0;
  mutable std::size_t len_ = 0;
};

// A Stream over bytes in memory.
class MemoryStream : public Stream {
 public:
  explicit MemoryStream(std::string_view bytes) : bytes_(bytes) {}
  explicit MemoryStream(std::string&&) = delete;
  Error Read(void* buf, std::size_t n, std::size_t* got) override;

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// A Stream that yields |head| first and then the rest of |rest|: bytes read
// ahead are put back in front of the stream, nothing is rewound.
class PrefixedStream : public Stream {
 public:
  PrefixedStream(std::string head, Stream& rest) : head_(std::move(head)), rest_(rest) {}
  Error Read(void* buf, std::size_t n, std::size_t* got) override;

 private:
  std::string head_;
  std::size_t pos_ = 0;
  Stream& rest_;
};

// A Sink that appends to a string (tests, link targets).
class StringSink : public Sink {
 public:
  explicit StringSink(std::string* out, std::size_t limit = SIZE_MAX) : out_(out), limit_(limit) {}
  Error Write(const void* data, std::size_t n) override;

 private:
  std::string* out_;
  std::size_t limit_;
};

// Reasons shared by the readers.
inline constexpr std::string_view kUnexpectedEof = "unexpected EOF";
inline constexpr std::string_view kEof = "EOF";

}  // namespace archive
