// Windows command-line splitting and quoting, after the C runtime's rules,
// and the names tried for a program.

#include "base/cmdline.h"

#include "base/ascii.h"

namespace base {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Reads argument 0 from the very beginning of |line| into |arg|: quotes
// toggle, everything else is literal, an unquoted blank ends it (so a leading
// blank makes it empty, as in the runtime). Returns the index after it.
std::size_t readProgramName(std::string_view line, std::string* arg) {
  bool quoted = false;
  std::size_t i = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && isBlank(c)) {
      break;
    } else {
      *arg += c;
    }
  }
  return i;
}

// Reads one further argument starting at |i| (not a blank) into |arg|, by
// the backslash and quote rules of SplitCommandLine. Quoting starts anew with
// each argument. Returns the index after it.
std::size_t readArgument(std::string_view line, std::size_t i, std::string* arg) {
  bool quoted = false;
  for (;;) {
    std::size_t slashes = 0;
    while (i < line.size() && line[i] == '\\') {
      ++slashes;
      ++i;
    }
    bool copy = true;
    if (i < line.size() && line[i] == '"') {
      if (slashes % 2 == 0) {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          ++i;  // "" inside a quoted run: a literal quote, still quoted
        } else {
          copy = false;
          quoted = !quoted;
        }
      }
      slashes /= 2;
    }
    arg->append(slashes, '\\');
    if (i == line.size() || (!quoted && isBlank(line[i]))) return i;
    if (copy) *arg += line[i];
    ++i;
  }
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  if (line.find_first_not_of(" \t") == std::string_view::npos) return args;
  std::size_t i = readProgramName(line, &args.emplace_back());
  for (;;) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i == line.size()) return args;
    i = readArgument(line, i, &args.emplace_back());
  }
}

std::string QuoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  std::size_t slashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; before
    // anything else they stay as they are.
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, '\\');  // they stand before the closing quote
  out += '"';
  return out;
}

std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  for (const char c : program)
    if (c != '"') line += c;
  if (line.empty() || line.find_first_of(" \t") != std::string::npos) line = "\"" + line + "\"";
  for (const std::string& a : args) {
    line += ' ';
    line += QuoteArgument(a);
  }
  return line;
}

std::vector<std::string> ProgramCandidates(std::string_view program, const char* pathext) {
  std::vector<std::string> names = {std::string(program)};
  const std::string_view exts = pathext ? pathext : ".com;.exe;.bat;.cmd";
  std::size_t pos = 0;
  while (pos <= exts.size()) {
    std::size_t end = exts.find(';', pos);
    if (end == std::string_view::npos) end = exts.size();
    const std::string ext = LowerAscii(exts.substr(pos, end - pos));
    if (!ext.empty()) names.push_back(std::string(program) + ext);
    pos = end + 1;
  }
  return names;
}

}  // namespace base
