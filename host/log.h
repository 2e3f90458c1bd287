// The standard logger: one line per call on standard error, in one write,
// prefixed with the local date and time "YYYY/MM/DD hh:mm:ss ".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "host/host.h"

namespace host {

// The line for |values| at |when|: the prefix, the values joined by exactly
// one blank, and a line end unless the message already ends in one.
std::string FormatLogLine(const LocalTime& when,
                          std::initializer_list<std::string_view> values);

// Writes one log line.
void Log(std::initializer_list<std::string_view> values);

// Writes one log line, then ends the process with status 1.
[[noreturn]] void Fatal(std::initializer_list<std::string_view> values);

}  // namespace host
