// libFuzzer harness of the log's line format: whatever the values, the line
// is one line, well-formed UTF-8, holds no raw control character and none of
// the characters that reorder, break or hide text, and its length is bounded.
//
// The input is up to three values, each ended by a NUL byte (the last one
// need not be). Built with -DUPDATER_FUZZ=ON (fuzz/README.md).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "updater/log.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view line) {
  std::fprintf(stderr, "log_fuzz: %s: [%.*s]\n", what, static_cast<int>(line.size()), line.data());
  std::abort();
}

// Characters that must never reach a log raw: the C1 controls, the bidi
// controls and marks, the zero-width ones, the line and paragraph separators,
// the soft hyphen, the byte order mark and the tags.
bool hidden(std::uint32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0xad || c == 0x61c || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2069) || c == 0xfeff ||
         (c >= 0xe0000 && c <= 0xe007f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> v;
  for (std::size_t start = 0; start <= input.size() && v.size() < 3;) {
    const std::size_t nul = std::min(input.find('\0', start), input.size());
    v.push_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  v.resize(3);
  const host::LocalTime when{2026, 12, 18, 7, 5, 9};
  const std::string line = FormatLogLine(when, {v[0], v[1], v[2]});

  if (line.empty() || line.back() != '\n') Fail("no line end", line);
  const std::string_view body(line.data(), line.size() - 1);
  if (body.rfind("2026/12/18 07:05:09 ", 0) != 0) Fail("no time prefix", line);
  // Each value keeps at most 4096 bytes of text, with a short note where it
  // was cut.
  if (line.size() > 21 + 3 * (4096 + 64)) Fail("too long", line);
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n = base::Utf8Length(body.substr(at));
    if (n == 0) Fail("not UTF-8", line);
    const std::uint32_t c = base::Utf8CodePoint(body.substr(at), n);
    if (c < 0x20 || c == 0x7f) Fail("raw control character", line);
    if (hidden(c)) Fail("raw format or bidi character", line);
    at += n;
  }
  return 0;
}
