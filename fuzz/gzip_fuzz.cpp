// libFuzzer harness of the gzip reader and of the tar reader behind it, as
// the extractor chains them: the first 512 bytes read and put back, then tar
// entries read to the end. Odd, changing read sizes make member ends and
// trailers fall at every place in the caller's buffer. Built with
// -DUPDATER_FUZZ=ON (fuzz/README.md).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/gzip.h"
#include "archive/tar.h"

namespace {

// A sparse member may declare far more data than the input holds (its holes
// come as zeros): past 16 MiB an entry is not read on.
class NullSink : public archive::Sink {
 public:
  base::Error Write(const void*, std::size_t n) override {
    if (n > left_) return base::Error("harness: 16 MiB read");
    left_ -= n;
    return base::Ok();
  }

 private:
  std::size_t left_ = 16u << 20;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    // The reader alone, read to the end with changing sizes.
    archive::MemoryStream in(bytes);
    archive::GzipReader gz(in);
    if (gz.Open()) return 0;
    unsigned char buf[4099];
    std::size_t total = 0;
    for (std::size_t step = 1; total < (64u << 20); step = step * 7 % sizeof buf + 1) {
      std::size_t got = 0;
      if (gz.Read(buf, step, &got)) break;
      if (got > step) __builtin_trap();
      if (got == 0) {
        // After the end, the end again.
        if (gz.Read(buf, sizeof buf, &got) || got != 0) __builtin_trap();
        break;
      }
      total += got;
    }
  }
  {
    // As the extractor copies a file that is no tar archive: its head, then
    // the rest in reads of kChunk bytes.
    archive::MemoryStream in(bytes);
    archive::GzipReader gz(in);
    if (gz.Open()) return 0;
    std::vector<unsigned char> buf(archive::kChunk);
    std::size_t total = 0;
    for (std::size_t step = 512, got = 1; got > 0 && total < (64u << 20); step = buf.size()) {
      if (gz.Read(buf.data(), step, &got)) break;
      if (got > step) __builtin_trap();
      total += got;
    }
  }
  // As the extractor reads it.
  archive::MemoryStream in(bytes);
  archive::GzipReader gz(in);
  if (gz.Open()) return 0;
  std::string head(512, '\0');
  std::size_t got = 0;
  if (gz.Read(head.data(), head.size(), &got)) return 0;
  head.resize(got);
  (void)archive::LooksLikeTar(head);
  archive::PrefixedStream rest(head, gz);
  archive::TarReader tar(rest);
  for (int i = 0; i < 10000; ++i) {
    archive::TarHeader h;
    bool end = false;
    if (tar.Next(&h, &end) || end) break;
    NullSink sink;
    if (tar.ReadData(sink)) break;
  }
  return 0;
}
