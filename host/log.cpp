#include "host/log.h"

#include <cstdio>

namespace host {

std::string FormatLogLine(const LocalTime& t,
                          std::initializer_list<std::string_view> values) {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", t.year,
                t.month, t.day, t.hour, t.minute, t.second);
  std::string line = prefix;
  bool first = true;
  for (std::string_view v : values) {
    if (!first) line += ' ';
    line += v;
    first = false;
  }
  if (line.back() != '\n') line += '\n';
  return line;
}

void Log(std::initializer_list<std::string_view> values) {
  WriteStderr(FormatLogLine(Now(), values));
}

void Fatal(std::initializer_list<std::string_view> values) {
  Log(values);
  Exit(1);
}

}  // namespace host
