// libFuzzer harness of the ZIP reader: the central directory, read whole and
// then twice more entry by entry (each reading must give the same entries),
// then the local headers and places of the entries checked in order
// (ZipLayoutCheck), then every entry opened and read to its end into a sink
// that only counts. Built with
// -DUPDATER_FUZZ=ON (fuzz/README.md).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "archive/zip.h"
#include "tests/zip_reading.h"

namespace {

// Counts what it is given and, past a bounded amount, fails like a full
// disk, so that a small input that inflates without end cannot stall a run.
class CappedSink : public archive::Sink {
 public:
  base::Error Write(const void*, std::size_t n) override {
    if (n > kLimit - total_) return base::Error("full");
    total_ += n;
    return base::Ok();
  }

 private:
  static constexpr std::size_t kLimit = 64u << 20;
  std::size_t total_ = 0;
};

bool Same(const archive::ZipEntry& a, const archive::ZipEntry& b) {
  return a.name == b.name && a.stored_name == b.stored_name && a.unicode_path == b.unicode_path &&
         a.mode == b.mode && a.method == b.method && a.flags == b.flags && a.crc32 == b.crc32 &&
         a.compressed_size == b.compressed_size && a.size == b.size &&
         a.header_offset == b.header_offset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const archive::MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<archive::ZipEntry> entries;
  if (testutil::ReadZipDirectory(source, &entries)) return 0;
  // Read again entry by entry, as the extractor does, after a first reading:
  // the same entries, the same end.
  archive::ZipDirectoryReader directory(source);
  if (directory.Open()) __builtin_trap();
  for (int reading = 0; reading < 2; ++reading) {
    for (const archive::ZipEntry& expected : entries) {
      archive::ZipEntry entry;
      bool end = false;
      if (directory.Next(&entry, &end) || end || !Same(entry, expected)) __builtin_trap();
    }
    archive::ZipEntry entry;
    bool end = false;
    if (directory.Next(&entry, &end) || !end) __builtin_trap();
    directory.Rewind();
  }
  archive::ZipLayoutCheck layout(source, directory.Start());
  for (const archive::ZipEntry& entry : entries)
    if (layout.Next(entry)) break;
  for (const archive::ZipEntry& entry : entries) {
    std::uint64_t offset = 0;
    if (archive::OpenZipEntry(source, entry, &offset)) continue;
    CappedSink sink;
    (void)testutil::ReadZipEntry(source, entry, offset, sink);
  }
  return 0;
}
