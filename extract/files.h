// Adapters between host files and the archive readers' sources and sinks.
#pragma once

#include <cstdint>

#include "archive/stream.h"
#include "host/host.h"

namespace extract {

// An open package of |size| bytes (as host::OpenFile::Size gives it) read by
// ranges.
class FileSource : public archive::Source {
 public:
  FileSource(const host::InputFile& file, std::uint64_t size) : file_(file), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  // Past the end there is nothing to read, as in memory: the system may
  // refuse such an offset (one of 2^63 or more is negative to it).
  base::Error ReadAt(std::uint64_t offset, void* buf, std::size_t n,
                     std::size_t* got) const override {
    *got = 0;
    if (offset >= size_) return base::Ok();
    return file_.ReadAt(offset, buf, n, got);
  }

 private:
  const host::InputFile& file_;
  std::uint64_t size_;
};

// An open package read in sequence.
class FileStream : public archive::Stream {
 public:
  explicit FileStream(host::InputFile& file) : file_(file) {}
  base::Error Read(void* buf, std::size_t n, std::size_t* got) override {
    return file_.Read(buf, n, got);
  }

 private:
  host::InputFile& file_;
};

// What one unpacking may place on disk, so that a package cannot make the
// updater write or reserve more than its bytes could unpack to: deflate gives
// at most 1032 bytes for every byte it reads, so a package of N bytes holds
// at most 1032 * N bytes of data. What the file system places for them is
// taken from it: the whole blocks that data and reserved space fall in, and
// holes that the file system fills with zeros. A few bytes of data at a
// block's end and the next block's start place two blocks: charged as bytes,
// such pieces of a file with holes placed 2072 times their package's size.
class DiskBudget {
 public:
  static constexpr std::uint64_t kRatio = 1032;

  // The most |packed| bytes of a package can unpack to.
  static std::uint64_t Unpacked(std::uint64_t packed) {
    return packed > UINT64_MAX / kRatio ? UINT64_MAX : packed * kRatio;
  }

  // For a package of |package_size| bytes; 0 when that is not known, which
  // bounds nothing.
  explicit DiskBudget(std::uint64_t package_size)
      : limit_(package_size == 0 ? UINT64_MAX : Unpacked(package_size)) {}

  std::uint64_t Left() const { return limit_ - spent_; }

  // Takes |n| bytes; when fewer are left, takes nothing and fails with a
  // reason that gives the bound.
  base::Error Take(std::uint64_t n);

  // The size of the blocks in which the file system of the unpacking places
  // data (host::OpenFile::BlockSize); 1 until it is set (block_known()).
  std::uint64_t block() const { return block_ == 0 ? 1 : block_; }
  bool block_known() const { return block_ != 0; }
  void set_block(std::uint64_t bytes) { block_ = bytes == 0 ? 1 : bytes; }

  // What to reserve for a file of |n| bytes: the whole blocks that hold
  // them, or as many whole blocks as are left when that is fewer.
  std::uint64_t Reservable(std::uint64_t n) const;

  // Whether each file of the unpacking must be flushed by itself to be
  // durable (host::OutputFile::FlushesAlone), as the first one tells.
  bool flush_alone() const { return flush_alone_; }
  void set_flush_alone(bool alone) { flush_alone_ = alone; }

  // Whether a hole of this unpacking has shown that the file system keeps
  // holes, where the files are (see FileSink::Hole).
  bool holes_kept() const { return holes_kept_; }
  void set_holes_kept() { holes_kept_ = true; }

 private:
  std::uint64_t limit_;
  std::uint64_t spent_ = 0;
  std::uint64_t block_ = 0;
  bool holes_kept_ = false;
  bool flush_alone_ = false;
};

// The file a FileSink writes: an open host::OutputFile (HostSinkFile), or in
// tests a stand-in for a file system. The calls are OutputFile's.
class SinkFile {
 public:
  virtual ~SinkFile() = default;
  virtual base::Error Write(const void* data, std::size_t n) = 0;
  virtual base::Error Skip(std::uint64_t n) = 0;
  virtual base::Error DiskUse(std::uint64_t* bytes) = 0;
};

class HostSinkFile : public SinkFile {
 public:
  explicit HostSinkFile(host::OutputFile& file) : file_(file) {}
  base::Error Write(const void* data, std::size_t n) override { return file_.Write(data, n); }
  base::Error Skip(std::uint64_t n) override { return file_.Skip(n); }
  base::Error DiskUse(std::uint64_t* bytes) override { return file_.DiskUse(bytes); }

 private:
  host::OutputFile& file_;
};

// Writes an entry's data to a file, its holes as holes, and takes from a
// DiskBudget what the file comes to take on disk. Remembers a failed write
// (the budget's refusal included), so that the caller can tell a write
// failure from a read failure.
//
// A write is charged, before it is made, for the blocks (DiskBudget::block)
// it touches that no write or reservation of the file touched before: data
// written from start to end cost no system call. A file system may place
// more than those blocks where data lie between holes (NTFS places a
// sparse file's data in units of 16 clusters), so a file with holes is also
// measured (SinkFile::DiskUse) after the first write that follows each hole,
// after a hole that Hole measures, and at the end (Settle), and charged for
// what it takes beyond what was taken for it. There the budget may be passed
// by what one write placed beyond its blocks before the unpacking fails.
class FileSink : public archive::Sink {
 public:
  // Holes this large show whether the file system keeps holes.
  static constexpr std::uint64_t kProbe = 1 << 20;

  // |reserved|: bytes at the file's start already taken from |budget| and
  // reserved for it, whose blocks its data then fill at no further charge.
  FileSink(SinkFile& file, DiskBudget& budget, std::uint64_t reserved = 0)
      : file_(file),
        budget_(budget),
        paid_end_(reserved / budget.block() * budget.block()),
        charged_(reserved) {}

  base::Error Write(const void* data, std::size_t n) override;

  // A hole costs nothing where the file system keeps holes; where it fills
  // them with zeros, they are paid from the budget as data are. Until a hole
  // of kProbe bytes or more has shown that the file system keeps them (the
  // file grew on disk by less than half of it), a hole is made in steps no
  // larger than what the budget has left (kProbe at least), each paid for
  // what the file grew on disk with it: a hole the budget cannot pay fails
  // with at most kProbe bytes placed beyond it.
  base::Error Hole(std::uint64_t n) override;

  // Once the data are all written: charges a file with holes for what it
  // takes on disk beyond what was taken for it. Nothing for a file without.
  base::Error Settle();

  const base::Error& write_error() const { return write_error_; }

 private:
  base::Error note(base::Error err) {
    if (err) write_error_ = err;
    return err;
  }
  // Charges what the file takes on disk, |use|, beyond charged_.
  base::Error chargeUse(std::uint64_t use);
  base::Error measure();

  SinkFile& file_;
  DiskBudget& budget_;
  std::uint64_t pos_ = 0;    // where the next write lands
  std::uint64_t paid_end_;   // the blocks before it are paid for
  std::uint64_t charged_;    // taken from the budget for this file
  bool holes_ = false;       // the file has a hole
  bool after_hole_ = false;  // the next write is the first after a hole
  base::Error write_error_ = base::Ok();
};

}  // namespace extract
