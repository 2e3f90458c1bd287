#include "updater/log.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/path.h"
#include "base/utf8.h"

namespace {

// "veldrin-updater.log", or "veldrin-updater-<user id>.log" in a folder that
// other users share.
constexpr std::string_view kLogFileStem = "veldrin-updater";
// A new log file is started before a line would take the file past this
// size; the previous one is kept under the name with ".1" added.
constexpr std::uint64_t kLogFileLimit = 1024 * 1024;
// One value's text in a line is cut to this many bytes (escapes included)
// and a note, so that a line stays short whatever a package names.
constexpr std::size_t kMaxValueText = 4096;

void appendHex(unsigned char byte, std::string* out) {
  static const char kDigits[] = "0123456789abcdef";
  *out += "\\x";
  *out += kDigits[byte >> 4];
  *out += kDigits[byte & 0xf];
}

// Characters that are no control characters but change how a line reads
// (the bidirectional controls reorder it, the separators break it, the
// others hide between letters): written as escapes too.
bool isFormatting(std::uint32_t cp) {
  return cp == 0x061c ||                    // arabic letter mark
         cp == 0x200b ||                    // zero width space
         cp == 0x200e || cp == 0x200f ||    // left-to-right and right-to-left marks
         (cp >= 0x2028 && cp <= 0x202e) ||  // separators, embeddings and overrides
         (cp >= 0x2066 && cp <= 0x2069) ||  // isolates
         cp == 0xfeff;                      // zero width no-break space
}

// Appends the text of the character at |i| of |value|, escaped where it is
// a control character, a formatting one or no well-formed UTF-8; returns the
// index after it.
std::size_t appendCharacter(std::string_view value, std::size_t i, std::string* out) {
  const unsigned char c = static_cast<unsigned char>(value[i]);
  if (c >= 0x20 && c < 0x7f) {
    *out += static_cast<char>(c);
    return i + 1;
  }
  switch (c) {
    case '\n':
      *out += "\\n";
      return i + 1;
    case '\r':
      *out += "\\r";
      return i + 1;
    case '\t':
      *out += "\\t";
      return i + 1;
    default:
      break;
  }
  const std::size_t n = c >= 0x80 ? base::Utf8Length(value.substr(i)) : 0;
  if (n == 0) {
    appendHex(c, out);
    return i + 1;
  }
  const std::uint32_t cp = base::Utf8CodePoint(value.substr(i), n);
  if (cp <= 0x9f || isFormatting(cp)) {  // U+0080..U+009F are the C1 controls
    for (std::size_t k = i; k < i + n; ++k) appendHex(static_cast<unsigned char>(value[k]), out);
  } else {
    out->append(value.substr(i, n));
  }
  return i + n;
}

// Appends |value| escaped. Past kMaxValueText bytes of text, its middle is
// cut at characters' ends and its start and end stay (the step and the
// reason of an error), around a note of how long it was.
void appendEscaped(std::string_view value, std::string* out) {
  std::string text;
  for (std::size_t i = 0; i < value.size() && text.size() <= kMaxValueText;)
    i = appendCharacter(value, i, &text);
  if (text.size() <= kMaxValueText) {
    *out += text;
    return;
  }
  constexpr std::size_t kHalf = kMaxValueText / 2;
  // The start: the first characters whose text fits in half.
  std::size_t head = 0, head_text = 0;
  for (;;) {
    std::string c;
    const std::size_t next = appendCharacter(value, head, &c);
    if (head_text + c.size() > kHalf) break;
    head_text += c.size();
    head = next;
  }
  out->append(text, 0, head_text);
  *out += "...(cut from " + std::to_string(value.size()) + " bytes)...";
  // The end: the last characters whose text fits in half, from a
  // character's start at most kHalf bytes from the end.
  std::size_t from = std::max(head, value.size() - std::min(value.size(), kHalf));
  for (int k = 0; k < 3 && from < value.size() && (value[from] & 0xc0) == 0x80; ++k) ++from;
  std::string tail;
  std::vector<std::size_t> starts;  // of each character's text in |tail|
  for (std::size_t i = from; i < value.size();) {
    starts.push_back(tail.size());
    i = appendCharacter(value, i, &tail);
  }
  for (std::size_t at : starts) {
    if (tail.size() - at <= kHalf) {
      out->append(tail, at);
      return;
    }
  }
}

// The log file in the user's temporary folder |dir|. In a folder that other
// users share, the name holds the user's id: a file another user made first
// under the plain name would otherwise keep this user's lines out for good.
std::string logFilePath(const std::string& dir) {
  const std::string id = host::UserIdIfShared(dir);
  const std::string name = std::string(kLogFileStem) + (id.empty() ? "" : "-" + id) + ".log";
  return base::Join(dir, name, host::kStyle);
}

// Appends |line| to the log file in the user's temporary folder, which
// outlives the process's standard error (the hand-off's copy runs with the
// null device as its standard error). Nothing is reported: the line has gone
// to standard error already.
void appendToLogFile(std::string_view line) {
  const std::string dir = host::TempDir();
  if (dir.empty()) return;
  const std::string path = logFilePath(dir);
  host::OutputFile file;
  if (file.Append(path)) return;
  std::uint64_t size = 0;
  if (!file.Size(&size) && size > 0 && size + line.size() > kLogFileLimit) {
    (void)file.Close();  // reopened below
    // Where the previous file cannot be kept (another user's ".1" in a
    // shared folder, a folder by that name), this one starts anew rather
    // than grow past its bound; where it cannot be removed either, the line
    // is left out.
    if (host::Rename(path, path + ".1") && host::Remove(path)) return;
    if (file.Append(path)) return;
  }
  (void)file.Write(line.data(), line.size());  // the line is on standard error already
}

}  // namespace

std::string FormatLogLine(const host::LocalTime& t,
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
  const std::string line = FormatLogLine(host::Now(), values);
  host::WriteStderr(line);
  appendToLogFile(line);
}

void Fatal(std::initializer_list<std::string_view> values) {
  Log(values);
  host::Exit(1);
}

