// ASCII letter case. Windows compares file names and environment values
// without regard to the case of the 26 letters, and the program's own fixed
// names hold nothing else; nothing here knows Unicode.
#pragma once

#include <string>
#include <string_view>

namespace base {

// |c| with 'A' to 'Z' turned into 'a' to 'z'; every other byte as it is.
constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// |s| with every ASCII letter lower-cased.
inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// True when |a| and |b| are equal once their ASCII letters are lower-cased.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

}  // namespace base
