#include "host/log.h"

#include <cstdint>
#include <cstdio>

namespace host {
namespace {

constexpr std::string_view kLogFileName = "veldrin-updater.log";
// A new log file is started before a line would take the file past this
// size; the previous one is kept under the name with ".1" added.
constexpr std::uint64_t kLogFileLimit = 1024 * 1024;

void appendHex(unsigned char byte, std::string* out) {
  static const char kDigits[] = "0123456789abcdef";
  *out += "\\x";
  *out += kDigits[byte >> 4];
  *out += kDigits[byte & 0xf];
}

// The length of the well-formed UTF-8 sequence at the start of |s| (2 to 4
// bytes), or 0 when there is none. Overlong forms, surrogates and code points
// past U+10FFFF are not well-formed.
std::size_t utf8Length(std::string_view s) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = at(0);
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xbf;  // range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < n || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  return n;
}

void appendEscaped(std::string_view value, std::string* out) {
  std::size_t i = 0;
  while (i < value.size()) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c < 0x7f) {
      *out += static_cast<char>(c);
      ++i;
      continue;
    }
    switch (c) {
      case '\n':
        *out += "\\n";
        ++i;
        continue;
      case '\r':
        *out += "\\r";
        ++i;
        continue;
      case '\t':
        *out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    const std::size_t n = c >= 0x80 ? utf8Length(value.substr(i)) : 0;
    // U+0080..U+009F are C2 80..C2 9F.
    const bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(value[i + 1]) <= 0x9f;
    if (n == 0 || c1) {
      const std::size_t end = c1 ? i + 2 : i + 1;
      for (; i < end; ++i) appendHex(static_cast<unsigned char>(value[i]), out);
      continue;
    }
    out->append(value.substr(i, n));
    i += n;
  }
}

// Appends |line| to the log file in the user's temporary folder, which
// outlives the process's standard error (the hand-off's copy runs with the
// null device as its standard error). Nothing is reported: the line has gone
// to standard error already.
void appendToLogFile(std::string_view line) {
  const std::string dir = TempDir();
  if (dir.empty()) return;
  const std::string path = Join(dir, kLogFileName, kStyle);
  OutputFile file;
  if (file.Append(path)) return;
  std::uint64_t size = 0;
  if (!file.Size(&size) && size > 0 && size + line.size() > kLogFileLimit) {
    (void)file.Close();
    (void)Rename(path, path + ".1");
    if (file.Append(path)) return;
  }
  (void)file.Write(line.data(), line.size());
}

}  // namespace

std::string FormatLogLine(const LocalTime& t,
                          std::initializer_list<std::string_view> values) {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", t.year,
                t.month, t.day, t.hour, t.minute, t.second);
  std::string line = prefix;
  std::size_t left = values.size();
  for (std::string_view v : values) {
    if (left-- != values.size()) line += ' ';
    // The message's own line end is the last value's final line feed.
    if (left == 0 && !v.empty() && v.back() == '\n') v.remove_suffix(1);
    appendEscaped(v, &line);
  }
  line += '\n';
  return line;
}

void Log(std::initializer_list<std::string_view> values) {
  const std::string line = FormatLogLine(Now(), values);
  WriteStderr(line);
  appendToLogFile(line);
}

void Fatal(std::initializer_list<std::string_view> values) {
  Log(values);
  Exit(1);
}

}  // namespace host
