#include "updater/log.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <utility>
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
// or hide in it: the Unicode format characters (category Cf: the
// bidirectional controls reorder a line, the joiners, the soft hyphen and
// the tags vanish between letters), the line and paragraph separators, and
// the other code points that are ignorable by default (variation selectors,
// fillers), which show nothing either. Written as escapes too. Sorted.
struct CodeRange {
  std::uint32_t first, last;
};
constexpr CodeRange kInvisible[] = {
    {0x00ad, 0x00ad},    // soft hyphen
    {0x034f, 0x034f},    // combining grapheme joiner
    {0x0600, 0x0605},    // arabic number signs
    {0x061c, 0x061c},    // arabic letter mark
    {0x06dd, 0x06dd},    // arabic end of ayah
    {0x070f, 0x070f},    // syriac abbreviation mark
    {0x0890, 0x0891},    // arabic pound and piastre marks above
    {0x08e2, 0x08e2},    // arabic disputed end of ayah
    {0x115f, 0x1160},    // hangul fillers
    {0x17b4, 0x17b5},    // khmer inherent vowels
    {0x180b, 0x180f},    // mongolian variation selectors and vowel separator
    {0x200b, 0x200f},    // zero width space, joiners, directional marks
    {0x2028, 0x202e},    // separators, embeddings and overrides
    {0x2060, 0x206f},    // word joiner, invisible operators, isolates, deprecated
    {0x3164, 0x3164},    // hangul filler
    {0xfe00, 0xfe0f},    // variation selectors
    {0xfeff, 0xfeff},    // zero width no-break space
    {0xffa0, 0xffa0},    // halfwidth hangul filler
    {0xfff0, 0xfffb},    // unassigned, interlinear annotation
    {0x110bd, 0x110bd},  // kaithi number sign
    {0x110cd, 0x110cd},  // kaithi number sign above
    {0x13430, 0x1343f},  // egyptian hieroglyph format controls
    {0x1bca0, 0x1bca3},  // shorthand format controls
    {0x1d173, 0x1d17a},  // musical symbol format controls
    {0xe0000, 0xe0fff},  // tags, variation selectors supplement
};

bool isInvisible(std::uint32_t cp) {
  const CodeRange* r =
      std::upper_bound(std::begin(kInvisible), std::end(kInvisible), cp,
                       [](std::uint32_t c, const CodeRange& range) { return c < range.first; });
  return r != std::begin(kInvisible) && cp <= (r - 1)->last;
}

// Appends the text of the character at |i| of |value|, escaped where it is
// a control character, an invisible one or no well-formed UTF-8; returns the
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
  if (cp <= 0x9f || isInvisible(cp)) {  // U+0080..U+009F are the C1 controls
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

// The name of a log file of user |id| ("" where the folder is not shared)
// with |part| added: "veldrin-updater[-<id>][-<part>].log".
std::string logFileName(const std::string& id, const std::string& part) {
  std::string name(kLogFileStem);
  for (const std::string* piece : {&id, &part}) {
    if (!piece->empty()) name += "-" + *piece;
  }
  return name + ".log";
}

// The usual log file in the user's temporary folder |dir|. In a folder that
// other users share, the name holds the user's id, so that another user's
// file under the plain name does not keep this user's lines out.
std::string logFilePath(const std::string& dir, const std::string& id) {
  return base::Join(dir, logFileName(id, ""), host::kStyle);
}

// Opens the log file |path| for one more |line|. Before the line would take
// the file past its bound, the file becomes the previous one.
base::Error openLogFile(const std::string& path, std::size_t line, host::OutputFile* file) {
  if (base::Error err = file->Append(path)) return err;
  std::uint64_t size = 0;
  if (file->Size(&size) || size == 0 || size + line <= kLogFileLimit) return base::Ok();
  (void)file->Close();  // reopened below
  // Where the previous file cannot be kept (another user's ".1" in a shared
  // folder, a folder by that name), this one starts anew rather than grow
  // past its bound.
  if (base::Error err = host::Rename(path, path + ".1")) {
    if (base::Error removed = host::Remove(path)) return removed;
  }
  return file->Append(path);
}

// The random part of a fallback file's name: 8 hex digits.
constexpr std::size_t kFallbackPart = 8;

// Whether |name| is a fallback log file's of user |id|: the usual name with
// "-" and kFallbackPart hex digits, as made, before ".log".
bool isFallbackName(std::string_view name, const std::string& id) {
  const std::string usual = logFileName(id, "");
  const std::string_view ext = ".log";
  const std::size_t stem = usual.size() - ext.size();
  if (name.size() != usual.size() + 1 + kFallbackPart ||
      name.substr(0, stem) != std::string_view(usual).substr(0, stem) || name[stem] != '-' ||
      name.substr(name.size() - ext.size()) != ext)
    return false;
  const std::string_view part = name.substr(stem + 1, kFallbackPart);
  return part.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The fallback log files of user |id| in folder |dir|, the last written
// first: every entry so named that is neither a folder nor a link when
// looked at (the open checks the file itself).
std::vector<std::string> fallbackFiles(const std::string& dir, const std::string& id) {
  std::vector<host::DirEntry> entries;
  if (host::ListDir(dir, &entries)) return {};
  std::vector<std::pair<std::int64_t, std::string>> found;  // written, path
  for (const host::DirEntry& entry : entries) {
    if (entry.kind == host::EntryKind::kFolder || entry.kind == host::EntryKind::kLink ||
        !isFallbackName(entry.name, id))
      continue;
    const std::string path = base::Join(dir, entry.name, host::kStyle);
    host::FileInfo info;
    if (host::Lstat(path, &info) || info.is_dir || info.is_link) continue;
    found.emplace_back(info.modified, path);
  }
  std::sort(found.begin(), found.end(), std::greater<>());
  std::vector<std::string> paths;
  for (auto& f : found) paths.push_back(std::move(f.second));
  return paths;
}

// The path of a new fallback log file: the usual name with a random part,
// so that no one can have taken it first.
std::string newFallbackPath(const std::string& dir, const std::string& id) {
  std::random_device random;
  char part[16];
  std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
  return base::Join(dir, logFileName(id, part), host::kStyle);
}

// Opens a fallback log file for one more |line|, its path to *|path|: the
// last written of this user's that may be written, else one made new.
base::Error openFallbackLogFile(const std::string& dir, const std::string& id, std::size_t line,
                                host::OutputFile* file, std::string* path) {
  for (std::string& candidate : fallbackFiles(dir, id)) {
    if (!openLogFile(candidate, line, file)) {
      *path = std::move(candidate);
      return base::Ok();
    }
  }
  base::Error err = base::Ok();
  for (int attempt = 0; attempt < 3; ++attempt) {
    *path = newFallbackPath(dir, id);
    err = file->AppendNew(*path);
    if (!err) return err;
  }
  path->clear();
  return err;
}

}  // namespace

void AppendToLogFile(const std::string& dir, const std::string& user, std::string_view line,
                     std::string* fallback) {
  host::OutputFile file;
  // This process's fallback file once it has one: the usual file was taken.
  if ((fallback->empty() || openLogFile(*fallback, line.size(), &file)) &&
      openLogFile(logFilePath(dir, user), line.size(), &file) &&
      openFallbackLogFile(dir, user, line.size(), &file, fallback))
    return;
  (void)file.Write(line.data(), line.size());  // the line is on standard error already
}

namespace {

// Appends |line| to the log file in the user's temporary folder, which
// outlives the process's standard error (the hand-off's copy runs with the
// null device as its standard error). Nothing is reported: the line has
// gone to standard error already.
void appendToLogFile(std::string_view line) {
  const std::string dir = host::TempDir();
  if (dir.empty()) return;
  const std::string id = host::UserIdIfShared(dir);
  // The process's fallback file, and the usual file it stands in for: a
  // fallback file for another folder is no longer the process's.
  static std::string fallback, standing_in_for;
  if (const std::string usual = logFilePath(dir, id); usual != standing_in_for) {
    standing_in_for = usual;
    fallback.clear();
  }
  AppendToLogFile(dir, id, line, &fallback);
}

}  // namespace

std::string FormatLogLine(const host::LocalTime& t,
                          std::initializer_list<std::string_view> values) {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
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
