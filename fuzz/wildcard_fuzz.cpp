// libFuzzer harness of wildcard matching, for both path styles: whether a
// pattern is malformed does not depend on the name, and a malformed one
// matches nothing; against names a folder can hold (no separator), literal
// text matches only itself, '*' any run and '?' exactly one character.
//
// The input is a style byte (even POSIX, odd Windows), a pattern, a NUL byte
// and a name. Built with -DUPDATER_FUZZ=ON (fuzz/README.md).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/path.h"
#include "fuzz/fuzz_input.h"

namespace {

using base::PathStyle;

[[noreturn]] void Fail(const char* what, std::string_view pattern, std::string_view name) {
  std::fprintf(stderr, "wildcard_fuzz: %s: pattern [%.*s] name [%.*s]\n", what,
               static_cast<int>(pattern.size()), pattern.data(), static_cast<int>(name.size()),
               name.data());
  std::abort();
}

bool Matches(std::string_view pattern, std::string_view name, PathStyle style) {
  bool malformed = false;
  const bool matched = base::Match(pattern, name, style, &malformed);
  if (malformed) Fail("malformed", pattern, name);
  return matched;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StyledPair input;
  if (!fuzz::ReadStyledPair(data, size, &input)) return 0;
  const PathStyle style = input.style;
  const std::string_view pattern = input.first;
  const std::string_view name = input.second;

  bool malformed = false, malformed_empty = false;
  const bool matched = base::Match(pattern, name, style, &malformed);
  (void)base::Match(pattern, "", style, &malformed_empty);
  if (malformed != malformed_empty) Fail("malformed for one name only", pattern, name);
  if (malformed && matched) Fail("a malformed pattern matches", pattern, name);

  // The rest is about names a folder listing gives.
  bool ascii = true;
  for (char c : name) {
    if (base::IsSeparator(c, style)) return 0;
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  }
  // The pattern's text without wildcards or separators: a literal.
  std::string literal;
  for (char c : pattern)
    if (c != '*' && c != '?' && c != '[' && !base::IsSeparator(c, style)) literal += c;
  const std::string_view n = name, l = literal;

  if (Matches(l, n, style) != (l == n)) Fail("literal", l, n);
  if (n.find_first_of("*?[") == std::string_view::npos && !Matches(n, n, style))
    Fail("literal", n, n);
  if (!Matches("*", n, style)) Fail("star", "*", n);
  if (Matches("*" + literal, n, style) != n.ends_with(l)) Fail("star, literal", "*" + literal, n);
  if (Matches(literal + "*", n, style) != n.starts_with(l)) Fail("literal, star", literal + "*", n);
  if (Matches("*" + literal + "*", n, style) != (n.find(l) != std::string_view::npos))
    Fail("star, literal, star", "*" + literal + "*", n);
  if (ascii) {
    for (std::size_t k : {n.size(), n.size() + 1, n.size() ? n.size() - 1 : 1}) {
      const std::string marks(k, '?');
      if (Matches(marks, n, style) != (k == n.size())) Fail("question marks", marks, n);
    }
  }
  return 0;
}
