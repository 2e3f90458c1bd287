// libFuzzer harness of the tar reader; not part of the normal build:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     fuzz/tar_fuzz.cpp archive/tar.cpp archive/stream.cpp \
//     -o build/tar_fuzz && build/tar_fuzz -max_total_time=60
// Seeds: the .tar.gz fixtures of build/fixtures, uncompressed (made by tests/fixtures/archive.sh).
#include <cstdint>

#include "archive/tar.h"

namespace {
class NullSink : public archive::Sink {
 public:
  host::Error Write(const void*, std::size_t) override { return host::Error(); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  archive::MemoryStream in(std::string_view(reinterpret_cast<const char*>(data), size));
  archive::TarReader tar(in);
  NullSink sink;
  for (int i = 0; i < 10000; ++i) {
    archive::TarHeader h;
    bool end = false;
    if (tar.Next(&h, &end) || end) break;
    if (i % 2 == 0 && tar.ReadData(sink)) break;  // every other entry skipped
  }
  return 0;
}
