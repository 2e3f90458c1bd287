// Pure path functions: lexical join and clean, folder and base parts, the
// containment test, wildcard matching, Windows' name rules and the length
// limits of paths.

#include "base/path.h"

#include <cstdint>

#include "base/ascii.h"
#include "base/utf8.h"

namespace base {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a leading volume name: "C:", "\\server\share", "\\.\dev" or
// "\\?\dev"; 0 on POSIX or when there is none.
std::size_t volumeLength(std::string_view p, PathStyle style) {
  if (style != PathStyle::kWindows) return 0;
  if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
  auto sep = [&](std::size_t i) { return i < p.size() && IsSeparator(p[i], style); };
  if (!(sep(0) && sep(1))) return 0;
  // Two leading separators: a UNC share or a device path. Both take two
  // more elements ("server\share", ".\device" counts "." as the first).
  std::size_t i = 2;
  if (i >= p.size() || sep(i)) return 0;
  while (i < p.size() && !sep(i)) ++i;
  if (i >= p.size()) return 0;
  ++i;  // the separator after the server name
  if (i >= p.size() || sep(i)) return 0;
  while (i < p.size() && !sep(i)) ++i;
  return i;
}

std::string toNative(std::string s, PathStyle style) {
  if (style == PathStyle::kWindows)
    for (char& c : s)
      if (c == '/') c = '\\';
  return s;
}

}  // namespace

bool IsSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

bool IsAbsolute(std::string_view path, PathStyle style) {
  if (path.empty()) return false;
  if (IsSeparator(path[0], style)) return true;
  return style == PathStyle::kWindows && path.size() >= 2 && path[1] == ':';
}

namespace {

// The elements of |p| (no volume) cleaned: repeated separators and "." gone,
// ".." applied; rooted when |p| starts with a separator. Empty for nothing.
std::string cleanElements(std::string_view p, PathStyle style) {
  const char sep = Separator(style);
  const bool rooted = IsSeparator(p[0], style);
  std::string out;
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out += sep;
    r = dotdot = 1;
  }
  const std::size_t n = p.size();
  auto at_sep = [&](std::size_t i) { return i == n || IsSeparator(p[i], style); };
  while (r < n) {
    if (IsSeparator(p[r], style)) {
      ++r;
    } else if (p[r] == '.' && at_sep(r + 1)) {
      ++r;
    } else if (p[r] == '.' && r + 1 < n && p[r + 1] == '.' && at_sep(r + 2)) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != sep) out.pop_back();
        if (out.size() > dotdot && out.back() == sep) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
      for (; r < n && !IsSeparator(p[r], style); ++r) out += p[r];
    }
  }
  return out;
}

}  // namespace

std::string Clean(std::string_view path, PathStyle style) {
  const std::size_t vol_len = volumeLength(path, style);
  const std::string_view vol = path.substr(0, vol_len);
  const std::string_view p = path.substr(vol_len);
  if (p.empty()) {
    // A bare UNC share stays as it is; a bare drive becomes "C:.".
    if (vol_len > 2) return toNative(std::string(path), style);
    return std::string(vol) + ".";
  }
  std::string out = cleanElements(p, style);
  if (out.empty()) out = ".";
  // A first element such as "C:x" would read as a volume: ".\" in front keeps
  // it relative. Only after the ".." are applied, so that an element they
  // remove leaves no "." behind.
  if (style == PathStyle::kWindows && vol_len == 0 && !IsSeparator(p[0], style) &&
      out.substr(0, out.find('\\')).find(':') != std::string::npos)
    out.insert(0, ".\\");
  return toNative(std::string(vol) + out, style);
}

std::string Join(std::string_view a, std::string_view b, PathStyle style) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b, style);
  if (b.empty()) return Clean(a, style);
  std::string joined(a);
  const char last = a.back();
  if (IsSeparator(last, style)) {
    // Never turn two plain parts into a UNC path.
    while (!b.empty() && IsSeparator(b.front(), style)) b.remove_prefix(1);
  } else if (!(style == PathStyle::kWindows && last == ':')) {
    joined += Separator(style);
  }
  joined += b;
  return Clean(joined, style);
}

std::string Dir(std::string_view path, PathStyle style) {
  const std::size_t vol_len = volumeLength(path, style);
  std::size_t i = path.size();
  while (i > vol_len && !IsSeparator(path[i - 1], style)) --i;
  std::string dir = Clean(path.substr(vol_len, i - vol_len), style);
  if (dir == "." && vol_len > 2) return std::string(path.substr(0, vol_len));
  return std::string(path.substr(0, vol_len)) + dir;
}

std::string Parent(std::string_view path, PathStyle style) {
  std::size_t end = path.size();
  while (end > 1 && IsSeparator(path[end - 1], style)) --end;
  while (end > 0 && !IsSeparator(path[end - 1], style)) --end;
  while (end > 1 && IsSeparator(path[end - 1], style)) --end;
  return std::string(path.substr(0, end));
}

std::string Base(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back(), style)) path.remove_suffix(1);
  path.remove_prefix(volumeLength(path, style));
  std::size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1], style)) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, Separator(style));
  return std::string(path);
}

bool SamePath(std::string_view a, std::string_view b, PathStyle style) {
  return style == PathStyle::kWindows ? EqualsIgnoringAsciiCase(a, b) : a == b;
}

bool IsWithin(std::string_view path, std::string_view folder, PathStyle style) {
  if (path.size() < folder.size() || !SamePath(path.substr(0, folder.size()), folder, style))
    return false;
  if (path.size() == folder.size()) return true;
  if (!folder.empty() && IsSeparator(folder.back(), style)) return true;
  return IsSeparator(path[folder.size()], style);
}

// ---------------------------------------------------------------------------
// Wildcards. '\' is never an escape, so a pattern means the same on every
// platform; only the separator that '*' and '?' stop at differs.

namespace {

// Takes one character off the front of |s|: a code point, or a byte that
// is no well-formed UTF-8 (read as U+FFFD).
std::uint32_t nextRune(std::string_view& s) {
  const std::size_t n = Utf8Length(s);
  const std::uint32_t r = n == 0 ? 0xfffd : Utf8CodePoint(s, n);
  s.remove_prefix(n == 0 ? 1 : n);
  return r;
}

// Splits off the next chunk: leading stars, then everything up to the next
// star outside a class.
std::string_view scanChunk(std::string_view& pattern, bool* star) {
  *star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  bool in_range = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '[')
      in_range = true;
    else if (c == ']')
      in_range = false;
    else if (c == '*' && !in_range)
      break;
  }
  std::string_view chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return chunk;
}

// One character of a class, or a malformed pattern.
bool classChar(std::string_view& chunk, std::uint32_t* r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  *r = nextRune(chunk);
  return !chunk.empty();
}

// Matches |r| against the class at the front of |chunk| ("[...]", "[^...]")
// and takes the class off; false for a malformed class.
bool matchClass(std::string_view& chunk, std::uint32_t r, bool* matched) {
  chunk.remove_prefix(1);
  bool negated = false;
  if (!chunk.empty() && chunk[0] == '^') {
    negated = true;
    chunk.remove_prefix(1);
  }
  bool in = false;
  for (int nrange = 0;; ++nrange) {
    if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
      chunk.remove_prefix(1);
      break;
    }
    std::uint32_t lo = 0, hi = 0;
    if (!classChar(chunk, &lo)) return false;
    hi = lo;
    if (chunk[0] == '-') {
      chunk.remove_prefix(1);
      if (!classChar(chunk, &hi)) return false;
    }
    if (lo <= r && r <= hi) in = true;
  }
  *matched = in != negated;
  return true;
}

enum class ChunkResult { kMatch, kNoMatch, kBad };

// Matches |chunk| against the front of |s|; on a match |*rest| is what is
// left of |s|. Keeps scanning a failed chunk to the end to find bad syntax.
ChunkResult matchChunk(std::string_view chunk, std::string_view s, std::string_view* rest,
                       PathStyle style) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        const std::uint32_t r = failed ? 0 : nextRune(s);
        bool matched = false;
        if (!matchClass(chunk, r, &matched)) return ChunkResult::kBad;
        if (!matched) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == Separator(style))
            failed = true;
          else
            nextRune(s);
        }
        chunk.remove_prefix(1);
        break;
      default:
        if (!failed) {
          if (chunk[0] != s[0])
            failed = true;
          else
            s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkResult::kNoMatch;
  *rest = s;
  return ChunkResult::kMatch;
}

}  // namespace

bool Match(std::string_view pattern, std::string_view name, PathStyle style, bool* malformed) {
  if (malformed) *malformed = false;
  auto bad = [&] {
    if (malformed) *malformed = true;
    return false;
  };
  const char sep = Separator(style);
  while (!pattern.empty()) {
    bool star = false;
    const std::string_view chunk = scanChunk(pattern, &star);
    if (star && chunk.empty()) return name.find(sep) == std::string_view::npos;
    std::string_view rest;
    ChunkResult res = matchChunk(chunk, name, &rest, style);
    if (res == ChunkResult::kMatch && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (res == ChunkResult::kBad) return bad();
    bool advanced = false;
    if (star) {
      for (std::size_t i = 0; i < name.size() && name[i] != sep; ++i) {
        res = matchChunk(chunk, name.substr(i + 1), &rest, style);
        if (res == ChunkResult::kMatch) {
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          advanced = true;
          break;
        }
        if (res == ChunkResult::kBad) return bad();
      }
    }
    if (advanced) continue;
    // No match: still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      bool s = false;
      const std::string_view c = scanChunk(pattern, &s);
      if (matchChunk(c, "", &rest, style) == ChunkResult::kBad) return bad();
    }
    return false;
  }
  return name.empty();
}

// ---------------------------------------------------------------------------
// Windows' name rules.

namespace {

bool isReservedDeviceName(std::string_view name) {
  // The device part ends at the first dot; blanks before it do not count.
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  for (std::string_view r : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (EqualsIgnoringAsciiCase(name, r)) return true;
  for (std::string_view r : {"COM", "LPT"}) {
    if (name.size() < 4 || !EqualsIgnoringAsciiCase(name.substr(0, 3), r)) continue;
    const std::string_view digit = name.substr(3);
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    // Superscript one, two and three count as digits too.
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
  }
  return false;
}

}  // namespace

bool IsPlainWindowsName(std::string_view c) {
  if (c.empty() || !IsValidUtf8(c)) return false;
  if (c.back() == '.' || c.back() == ' ') return false;  // also "." "..", "..."
  for (char ch : c) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20) return false;
    switch (ch) {
      case ':':
      case '<':
      case '>':
      case '"':
      case '|':
      case '?':
      case '*':
      case '/':
      case '\\':
        return false;
      default:
        break;
    }
  }
  return !isReservedDeviceName(c);
}

// ---------------------------------------------------------------------------
// The length of paths.

namespace {

// PATH_MAX of Linux, which counts the terminating NUL.
constexpr std::size_t kPosixPathMax = 4096;
// The longest path the wide Windows calls take, in UTF-16 units.
constexpr std::size_t kWindowsPathUnits = 32767;

}  // namespace

bool FitsPathLimit(std::string_view path, PathStyle style) {
  if (path.size() > PathLimitBytes(style)) return false;
  if (style != PathStyle::kWindows) return true;
  std::size_t units = 0;
  while (!path.empty()) {
    const std::size_t len = Utf8Length(path);
    units += len == 4 ? 2 : 1;  // a surrogate pair beyond U+FFFF
    path.remove_prefix(len == 0 ? 1 : len);
  }
  return units <= kWindowsPathUnits;
}

std::size_t PathLimitBytes(PathStyle style) {
  return style == PathStyle::kWindows ? 3 * kWindowsPathUnits : kPosixPathMax - 1;
}

}  // namespace base
