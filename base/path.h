// Pure path and pattern functions. Nothing here touches the file system; the
// style parameter lets the Windows rules be tested on every build.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

enum class PathStyle { kPosix, kWindows };

// True for the separators of |style|: '/' on POSIX, '\' and '/' on Windows.
bool IsSeparator(char c, PathStyle style);

// The separator paths of |style| are written with: '/' on POSIX, '\' on
// Windows.
constexpr char Separator(PathStyle style) { return style == PathStyle::kWindows ? '\\' : '/'; }

// True when |path| does not lie below the folder it is read from: it starts
// with a separator or, on Windows, with a drive ("C:\x", and "C:x" too, which
// the drive's own working folder resolves).
bool IsAbsolute(std::string_view path, PathStyle style);

// Lexical clean: repeated separators collapse, "." elements are dropped, ".."
// removes the element before it (at the root it is dropped; leading ".." of
// a relative path stays), a trailing separator is dropped and an empty result
// becomes ".". On Windows every '/' becomes '\' and a volume prefix ("C:",
// "\\server\share") is kept as it is.
std::string Clean(std::string_view path, PathStyle style);

// Joins two parts with the style's separator and cleans the result. An empty
// part is left out; joining "./" and "x" gives "x".
std::string Join(std::string_view a, std::string_view b, PathStyle style);

// Everything before the last separator, cleaned; "." when there is none.
std::string Dir(std::string_view path, PathStyle style);

// The path one level up from |path| as it is written: trailing separators,
// the last element and the separators before it dropped, a leading root
// separator kept. Unlike Dir it does not clean: below a symbolic link a
// lexical ".." would name another folder than the system's. Empty when
// |path| has one relative element only ("a" or "C:a").
std::string Parent(std::string_view path, PathStyle style);

// The last element: trailing separators and any volume prefix are dropped
// first. "." for an empty path, the separator for a path of separators only.
std::string Base(std::string_view path, PathStyle style);

// True when the clean paths |a| and |b| are the same text; with the Windows
// style, letter case does not count, as the system compares names (only
// ASCII letters are folded).
bool SamePath(std::string_view a, std::string_view b, PathStyle style);

// True when |path| is |folder| itself or lies below it, compared element by
// element and as SamePath compares: "veldrin_update_x" is not inside
// "veldrin_update". Both paths must already be clean.
bool IsWithin(std::string_view path, std::string_view folder, PathStyle style);

// Wildcard match of a whole name: '*' matches any run of characters without a
// separator, '?' one character (one UTF-8 code point) other than a separator,
// '[...]' a class with '^' for negation and 'a-z' ranges. '\' is an ordinary
// character, never an escape; letter case matters. Sets *malformed (when not
// null) and returns false for a malformed pattern.
bool Match(std::string_view pattern, std::string_view name, PathStyle style,
           bool* malformed = nullptr);

// True when Windows takes |component| (one path element, no separators)
// literally as a file name: valid UTF-8 (anything else would reach the system
// as U+FFFD), not "" , "." or "..", not ending in a dot or a blank, not made
// only of dots, not a reserved device name (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0-9, LPT0-9 and the superscript-digit forms, any letter case,
// with or without an extension), and without ':', control characters below
// 0x20 or any of < > " | ? *.
bool IsPlainWindowsName(std::string_view component);

// True when a system of |style| takes a path (or a link's address) as long
// as |path|: on POSIX fewer than PATH_MAX (4096) bytes, on Windows at most
// 32,767 UTF-16 units (invalid UTF-8 counts a unit per byte).
bool FitsPathLimit(std::string_view path, PathStyle style);

// The most bytes of UTF-8 a path that FitsPathLimit can take: 4095 on POSIX,
// 3 * 32,767 on Windows. A longer text is refused without looking at it.
std::size_t PathLimitBytes(PathStyle style);

}  // namespace base
