// The standard logger: one line per call on standard error, in one write,
// prefixed with the local date and time "YYYY/MM/DD hh:mm:ss ", and the same
// line appended to a log file in the user's temporary folder.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "host/host.h"

namespace host {

// The line for |values| at |when|: the prefix, the values joined by exactly
// one blank, and a line end unless the message already ends in one.
//
// Values often come from outside (entry names, paths, arguments), so every
// control character in them is written as an escape and a value can neither
// end the line nor start a forged one: \n, \r, \t, and \xNN for the other C0
// controls, DEL, the C1 controls U+0080..U+009F (per byte of their UTF-8
// form) and every byte that is not part of well-formed UTF-8. A line feed
// that ends the whole message is its line end and stays as it is. The
// backslash itself is not escaped, so that Windows paths read plainly; a name
// that holds a backslash followed by "n" therefore reads like an escaped line
// feed.
std::string FormatLogLine(const LocalTime& when,
                          std::initializer_list<std::string_view> values);

// Writes one log line to standard error and appends it to the log file
// "veldrin-updater.log" in the user's temporary folder (TempDir). That file is
// kept small: before a line would take it past 1 MiB it is renamed to
// "veldrin-updater.log.1", replacing the one before, and a new file begins.
// A failure to write the file is ignored.
void Log(std::initializer_list<std::string_view> values);

// Writes one log line, then ends the process with status 1.
[[noreturn]] void Fatal(std::initializer_list<std::string_view> values);

}  // namespace host
