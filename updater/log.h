// The standard logger: one line per call on standard error, in one write,
// prefixed with the local date and time "YYYY/MM/DD hh:mm:ss ", and the same
// line appended to a log file in the user's temporary folder.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "host/host.h"

// The line for |values| at |when|: the prefix, the values joined by exactly
// one blank, and a line end unless the message already ends in one.
//
// Values often come from outside (entry names, paths, arguments), so every
// control character in them is written as an escape and a value can neither
// end the line nor start a forged one: \n, \r, \t, and \xNN for the other C0
// controls, DEL, the C1 controls U+0080..U+009F, the characters that reorder
// or break a line or hide in it (every format character, such as U+00AD,
// U+200B..U+200F, U+202A..U+202E, U+2060..U+2064, U+2066..U+2069, U+FEFF
// and the tags U+E0001, U+E0020..U+E007F; the separators U+2028 and U+2029;
// the other code points ignorable by default, such as the variation
// selectors and the hangul fillers), each per byte of its UTF-8 form, and
// every byte that is not part of well-formed UTF-8. A line feed that
// ends the whole message is its line end and stays as it is. The backslash
// itself is not escaped, so that Windows paths read plainly; a name that
// holds a backslash followed by "n" therefore reads like an escaped line
// feed. A value whose text would pass 4096 bytes keeps the first and the last
// 2048 bytes of it at most, cut at characters' ends, with
// "...(cut from N bytes)..." between them, N the value's length.
std::string FormatLogLine(const host::LocalTime& when,
                          std::initializer_list<std::string_view> values);

// Appends |line| to the log file in the user's temporary folder |dir|,
// "veldrin-updater.log", or where other users share that folder and |user|
// holds this user's id (UserIdIfShared), "veldrin-updater-<user>.log". That
// file is kept small: before the line would take it past 1 MiB it is renamed
// to the name with ".1" added, replacing the one before, and a new file
// begins; where that rename fails, the file is removed and begins anew.
// Only a plain file of this user with one link is written
// (OutputFile::Append). Where the usual name is taken all the same (another
// user's file, a folder, a link or a second name of a file stands there),
// the line goes to a fallback file beside it,
// "veldrin-updater[-<user>]-<8 hex digits>.log": the one named in
// *|fallback| (this process's, "" at first), else the one of this user that
// was written last among those that may be written, else one made new.
// *|fallback| then names it, so that one process keeps to one file and the
// processes that follow reuse it rather than add one each. A fallback file
// is kept small the same way, under its own name. A failure to write any
// file is ignored. What Log does, given the folder, the user and the
// process's fallback file.
void AppendToLogFile(const std::string& dir, const std::string& user, std::string_view line,
                     std::string* fallback);

// Writes one log line to standard error and appends it to the log file in
// the user's temporary folder (TempDir) as AppendToLogFile says, keeping the
// process's fallback file from line to line.
void Log(std::initializer_list<std::string_view> values);

// Writes one log line, then ends the process with status 1.
[[noreturn]] void Fatal(std::initializer_list<std::string_view> values);
