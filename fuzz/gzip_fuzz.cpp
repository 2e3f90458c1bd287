// libFuzzer harness of the gzip reader and of the tar reader behind it; not
// part of the normal build:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     fuzz/gzip_fuzz.cpp archive/gzip.cpp archive/tar.cpp archive/inflate.cpp \
//     archive/stream.cpp -lz -o build/gzip_fuzz && build/gzip_fuzz -max_total_time=60
// Seeds: build/fixtures/*.gz (made by tests/fixtures/archive.sh).
#include <cstdint>

#include "archive/gzip.h"
#include "archive/tar.h"

namespace {
class NullSink : public archive::Sink {
 public:
  host::Error Write(const void*, std::size_t) override { return host::Error(); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  archive::MemoryStream in(std::string_view(reinterpret_cast<const char*>(data), size));
  archive::GzipReader gz(in);
  if (gz.Open()) return 0;
  std::string head(512, '\0');
  std::size_t got = 0;
  if (gz.Read(head.data(), head.size(), &got)) return 0;
  head.resize(got);
  (void)archive::LooksLikeTar(head);
  archive::PrefixedStream rest(head, gz);
  archive::TarReader tar(rest);
  NullSink sink;
  for (int i = 0; i < 10000; ++i) {
    archive::TarHeader h;
    bool end = false;
    if (tar.Next(&h, &end) || end) break;
    if (tar.ReadData(sink)) break;
  }
  return 0;
}
