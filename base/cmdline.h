// Pure helpers for starting programs. Windows command lines: splitting a raw
// command line into arguments the way the Microsoft C runtime does, and
// building one that splits back into the given arguments; and the names tried
// for a program. Pure, so they are tested on every build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Splits |line| into arguments by the C runtime's rules.
//
// Argument 0 (the program name) is read first: it ends at the first blank or
// tab outside double quotes; quotes toggle and are dropped, backslashes are
// ordinary characters. A line that starts with a blank therefore has an empty
// argument 0.
//
// Every further argument is separated by blanks and tabs. Inside one:
//   2n backslashes + '"'   -> n backslashes, and the quote opens or closes a
//                             quoted run (a second '"' right after a quote
//                             inside a quoted run is a literal '"' and the run
//                             goes on);
//   2n+1 backslashes + '"' -> n backslashes and a literal '"';
//   backslashes not before a quote are literal.
//
// An empty line or one of blanks and tabs only gives an empty list.
std::vector<std::string> SplitCommandLine(std::string_view line);

// One argument (not argument 0) written so that SplitCommandLine gives it back
// unchanged: as it is when it is not empty and holds no blank, tab, line feed,
// vertical tab or '"'; else in double quotes, with backslashes doubled before
// a '"' and before the closing quote, and each '"' escaped.
std::string QuoteArgument(std::string_view arg);

// The command line for |program| (argument 0) and |args|. Argument 0 follows
// its own rule: as it is, or in double quotes when it is empty or holds a
// blank or tab, backslashes untouched. A '"' cannot be carried in argument 0
// (Windows file names never hold one); it is dropped.
std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& args);

// The names Start tries for |program|, in order: the name itself, then the
// name with each extension of |pathext| appended (';'-separated, lower-cased,
// empty entries skipped). Without the variable (|pathext| null) the
// extensions are ".com", ".exe", ".bat" and ".cmd".
std::vector<std::string> ProgramCandidates(std::string_view program, const char* pathext);

}  // namespace base
