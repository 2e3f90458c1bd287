// libFuzzer harness of the tar reader over plain bytes (no gzip): every
// header, the data of every other entry read (and checked to be exactly its
// declared size), the rest skipped by the next Next. Built with
// -DUPDATER_FUZZ=ON (fuzz/README.md).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archive/tar.h"

namespace {

// A sparse member may declare far more data than the input holds (its holes
// come as zeros): past 16 MiB an entry is not read on.
class CountingSink : public archive::Sink {
 public:
  base::Error Write(const void*, std::size_t n) override {
    if (count_ + n > (16u << 20)) return base::Error("harness: 16 MiB read");
    count_ += n;
    return base::Ok();
  }
  std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  archive::MemoryStream in(std::string_view(reinterpret_cast<const char*>(data), size));
  archive::TarReader tar(in);
  for (int i = 0; i < 10000; ++i) {
    archive::TarHeader h;
    bool end = false;
    if (tar.Next(&h, &end) || end) break;
    if (h.size < 0) __builtin_trap();
    if (i % 2 == 1) continue;  // skipped by the next Next
    CountingSink sink;
    if (tar.ReadData(sink)) break;
    if (sink.count() != static_cast<std::uint64_t>(h.size)) __builtin_trap();
  }
  return 0;
}
