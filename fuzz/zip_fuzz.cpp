// libFuzzer harness of the ZIP reader; not part of the normal build:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     fuzz/zip_fuzz.cpp archive/zip.cpp archive/inflate.cpp archive/stream.cpp \
//     -lz -o build/zip_fuzz && build/zip_fuzz -max_total_time=60
// Seeds: build/fixtures/*.zip (made by tests/fixtures/archive.sh).
#include <cstdint>
#include <vector>

#include "archive/zip.h"

namespace {
// Accepts a bounded amount, then fails like a full disk.
class CappedSink : public archive::Sink {
 public:
  host::Error Write(const void*, std::size_t n) override {
    total_ += n;
    return total_ > (64u << 20) ? host::Error("full") : host::Error();
  }

 private:
  std::size_t total_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  archive::MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<archive::ZipEntry> entries;
  if (archive::ReadZipDirectory(source, &entries)) return 0;
  for (const archive::ZipEntry& e : entries) {
    std::uint64_t offset = 0;
    if (archive::OpenZipEntry(source, e, &offset)) continue;
    CappedSink sink;
    (void)archive::ReadZipEntry(source, e, offset, sink);
  }
  return 0;
}
