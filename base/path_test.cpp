/*
 * Checks the path and pattern functions under the Windows and POSIX rules side by side, which
 * works on either system because the style is an argument. Most tests walk a table, call one
 * function per row and compare the result with the wanted value. A mismatch does not end the loop,
 * so the input is streamed into the message to tell which row failed. The tests share constants
 * and row types but no changing state, so their order does not matter.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace base {
namespace {

constexpr PathStyle W = PathStyle::kWindows;
constexpr PathStyle P = PathStyle::kPosix;

struct JoinCase {
  PathStyle style;
  const char* a;
  const char* b;
  const char* want;
};

// A separator or drive at the start of |b| does not restart the path, but ".." can still climb out
// of |a|: in "./veldrin_update/../../x" the first ".." removes "veldrin_update" and the second has
// nothing left to remove, which gives "..\x". "C:" and "x" join without a separator, since "C:\x"
// would name the drive's root.
TEST(PathJoin, JoinsWithTheSeparatorAndCleans) {
  const JoinCase cases[] = {
      {W, "./", "x", "x"},
      {W, "./veldrin_update/veldrin", "sub", "veldrin_update\\veldrin\\sub"},
      {W, "sub", "a.dll", "sub\\a.dll"},
      {W, "./veldrin_update", "/veldrin/x", "veldrin_update\\veldrin\\x"},
      {W, "./veldrin_update", "\\veldrin\\x", "veldrin_update\\veldrin\\x"},
      {W, "./veldrin_update", "veldrin/../../x.dll", "x.dll"},
      {W, "./veldrin_update", "../../x", "..\\x"},
      {W, "./veldrin_update", "C:x", "veldrin_update\\C:x"},
      {W, "C:", "x", "C:x"},
      {W, "C:\\", "x", "C:\\x"},
      {W, "a\\", "\\\\srv\\s\\x", "a\\srv\\s\\x"},  // never a UNC path
      {W, "", "a/b", "a\\b"},
      {W, "a", "", "a"},
      {P, "./", "x", "x"},
      {P, "./veldrin_update/veldrin", "sub", "veldrin_update/veldrin/sub"},
      {P, "./veldrin_update", "/veldrin/x", "veldrin_update/veldrin/x"},
      {P, "./veldrin_update", "a\\b", "veldrin_update/a\\b"},
      {P, "/", "../x", "/x"},
  };
  for (const JoinCase& c : cases) EXPECT_EQ(Join(c.a, c.b, c.style), c.want) << c.a << " + " << c.b;
}

// Shared by the Clean, Dir, Parent and Base tables.
struct OneCase {
  PathStyle style;
  const char* in;
  const char* want;
};

TEST(PathIsAbsolute, IsARootOrOnWindowsADrive) {
  const struct {
    PathStyle style;
    const char* path;
    bool want;
  } cases[] = {
      {P, "/etc", true},       {P, "etc", false},   {P, "", false},   {P, "C:/x", false},
      {P, "\\x", false},       {P, "./x", false},   {W, "\\x", true}, {W, "/x", true},
      {W, "\\\\srv\\s", true}, {W, "C:\\x", true},  {W, "C:x", true}, {W, "x:", true},
      {W, "x", false},         {W, "..\\x", false}, {W, "", false},
  };
  // The style is part of the message because "\x" stands in the table under both styles, with
  // opposite answers.
  for (const auto& c : cases)
    EXPECT_EQ(IsAbsolute(c.path, c.style), c.want) << (c.style == W ? "W " : "P ") << c.path;
}

// Cleaning must not turn a relative path into a drive path: "a\..\C:x" loses its first two
// elements, and the "C:x" left over would name a drive, so ".\" goes in front. A share is no
// element that ".." could remove, so "\\srv\share\..\x" stays on the share.
TEST(PathClean, IsLexical) {
  const OneCase cases[] = {
      {W, "", "."},
      {W, ".", "."},
      {W, "./", "."},
      {W, "a//b", "a\\b"},
      {W, "a/./b/", "a\\b"},
      {W, "a/../b", "b"},
      {W, "../../a", "..\\..\\a"},
      {W, "a/../..", ".."},
      {W, "/../a", "\\a"},
      {W, "C:/../a", "C:\\a"},
      {W, "C:", "C:."},
      {W, "\\\\srv\\share\\..\\x", "\\\\srv\\share\\x"},
      {W, "./C:x", ".\\C:x"},  // stays relative, not a drive
      {W, "a\\..\\C:x", ".\\C:x"},
      {W, "ab:c\\d", ".\\ab:c\\d"},
      {W, "ab:c\\..\\d", "d"},  // no "." left behind by the element ".." removed
      {P, "a//b/./c/..", "a/b"},
      {P, "/..", "/"},
      {P, "a\\b", "a\\b"},
      {P, "", "."},
  };
  for (const OneCase& c : cases) EXPECT_EQ(Clean(c.in, c.style), c.want) << c.in;
}

// The part before the last separator is cleaned with its volume: "C:updater.exe" leaves "C:",
// which becomes "C:.", the drive's working folder and not its root.
TEST(PathDir, IsEverythingBeforeTheLastSeparator) {
  const OneCase cases[] = {
      {W, "a", "."},
      {W, "./veldrin_update/veldrin", "veldrin_update"},
      {W, "sub\\a.dll", "sub"},
      {W, "C:\\Apps\\App\\updater.exe", "C:\\Apps\\App"},
      {W, "C:updater.exe", "C:."},
      {W, "\\\\srv\\share\\u.exe", "\\\\srv\\share\\"},
      {W, "./", "."},
      {P, "/opt/app/updater", "/opt/app"},
      {P, "updater", "."},
      {P, "a\\b", "."},
  };
  for (const OneCase& c : cases) EXPECT_EQ(Dir(c.in, c.style), c.want) << c.in;
}

// A loop that climbs with Parent needs two stops: a relative path ends in an empty result, while
// "/" gives "/" again and again.
TEST(PathParent, DropsTheLastElementWithoutCleaning) {
  const OneCase cases[] = {
      {P, "a/b/c", "a/b"},
      {P, "a//b//", "a"},
      {P, "a/../b", "a/.."},  // not cleaned: "a" may be a link
      {P, "/x", "/"},
      {P, "/", "/"},
      {P, "x", ""},
      {P, "a\\b", ""},
      {W, "a\\b/c", "a\\b"},
      {W, "C:\\x", "C:"},
      {W, "C:x", ""},
      {W, "\\x", "\\"},
      {W, "\\\\srv\\share\\x", "\\\\srv\\share"},
  };
  for (const OneCase& c : cases) EXPECT_EQ(Parent(c.in, c.style), c.want) << c.in;
}

// The volume prefix goes before the last element is sought, so "C:updater" gives "updater", and
// "C:", with nothing left, gives the separator.
TEST(PathBase, IsTheLastElement) {
  const OneCase cases[] = {
      {W, "C:\\Apps\\App\\updater.exe", "updater.exe"},
      {W, "./updater.old", "updater.old"},
      {W, "dir/Updater.EXE/", "Updater.EXE"},
      {W, "C:updater", "updater"},
      {W, "C:", "\\"},
      {W, "", "."},
      {W, "\\\\", "\\"},
      {P, "/x/y/updater.old", "updater.old"},
      {P, "a\\updater.exe", "a\\updater.exe"},
  };
  for (const OneCase& c : cases) EXPECT_EQ(Base(c.in, c.style), c.want) << c.in;
}

struct WithinCase {
  PathStyle style;
  const char* path;
  const char* folder;
  bool want;
};

// A bare prefix test would take "veldrin_update_x" for a path inside "veldrin_update", so a
// separator must follow the folder's text. The roots "C:\" and "/" already end in one.
TEST(PathIsWithin, ComparesWholeElementsAsTheSystemComparesNames) {
  const WithinCase cases[] = {
      {W, "veldrin_update", "veldrin_update", true},
      {W, "veldrin_update\\a", "veldrin_update", true},
      {W, "veldrin_update_x", "veldrin_update", false},
      {W, "veldrin_updat", "veldrin_update", false},
      {W, "..\\veldrin_update", "veldrin_update", false},
      {W, "VELDRIN_Update\\a", "veldrin_update", true},  // letter case does not count
      {W, "C:\\x", "C:\\", true},
      {P, "veldrin_update/a", "veldrin_update", true},
      {P, "veldrin_update\\a", "veldrin_update", false},
      {P, "VELDRIN_UPDATE/a", "veldrin_update", false},
      {P, "/x", "/", true},
      {P, "/", "/", true},
  };
  for (const WithinCase& c : cases)
    EXPECT_EQ(IsWithin(c.path, c.folder, c.style), c.want) << c.path << " in " << c.folder;
}

// There is no style field: each row runs under both styles, so only pairs with the same answer
// under both belong in the table.
struct MatchCase {
  const char* pattern;
  const char* name;
  bool want;
};

TEST(PathMatch, FollowsTheWildcardRules) {
  const MatchCase cases[] = {
      {"*.dll", "a.dll", true},
      {"*.dll", ".dll", true},
      {"*.dll", "x.y.dll", true},
      {"*.dll", "A.DLL", false},
      {"*.dll", "a.Dll", false},
      {"*.dll", "a.dll.bak", false},
      {"*.dmp", "crash.dmp", true},
      {"?.dll", "a.dll", true},
      {"?.dll", "\xC3\xA9.dll", true},        // one code point, two bytes
      {"???.dll", "\xE0\x80\xAF.dll", true},  // no UTF-8: a character per byte
      {"?.dll", "\xE0\x80\xAF.dll", false},
      {"?.dll", "ab.dll", false},
      {"[a-c].txt", "b.txt", true},
      {"[a-c].txt", "d.txt", false},
      {"[^a-c].txt", "d.txt", true},
      {"[^a-c].txt", "a.txt", false},
      {"a\\*", "a\\*", true},  // '\' is a plain character, not an escape
      {"a\\*", "a*", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
  };
  for (const MatchCase& c : cases) {
    // Starts as true so that the check below proves that Match clears the flag for a well-formed
    // pattern, even when the name does not match.
    bool malformed = true;
    EXPECT_EQ(Match(c.pattern, c.name, W, &malformed), c.want) << c.pattern << " ~ " << c.name;
    EXPECT_FALSE(malformed) << c.pattern;
    EXPECT_EQ(Match(c.pattern, c.name, P), c.want) << c.pattern << " ~ " << c.name;
  }
}

// Under the Windows style only '\' stops a wildcard here, although IsSeparator takes '/' too. A
// name needs the backslashes that Clean writes for '*' to stay within one element.
TEST(PathMatch, StarStopsAtTheSeparator) {
  EXPECT_FALSE(Match("*", "a\\b", W));
  EXPECT_TRUE(Match("*", "a/b", W));
  EXPECT_FALSE(Match("*", "a/b", P));
  EXPECT_FALSE(Match("a?b", "a\\b", W));
}

// The flag is what tells a broken pattern from a plain mismatch, as both return false. It starts
// as false here, so Match itself must set it.
TEST(PathMatch, MalformedPatternsMatchNothing) {
  for (const char* pattern : {"[", "[a-", "[]", "a[", "*.[dll", "[^]"}) {
    bool malformed = false;
    EXPECT_FALSE(Match(pattern, "a.dll", W, &malformed)) << pattern;
    EXPECT_TRUE(malformed) << pattern;
  }
}

TEST(PathWindowsNames, RefusesWhatWindowsWouldNotTakeLiterally) {
  // A device name counts up to the first dot, blanks before the dot ignored, hence "nul .txt" and
  // "Con.tar.gz". The literal with \x01 is split because a hex escape takes in every hex digit
  // after it: "\x01b" would be the single character 0x1B.
  const char* refused[] = {
      "",
      ".",
      "..",
      "...",
      "a.",
      "a ",
      "nul",
      "NUL.txt",
      "nul .txt",
      "con",
      "Con.tar.gz",
      "prn",
      "aux",
      "COM1",
      "com0.txt",
      "LPT9",
      "conin$",
      "CONOUT$.x",
      "COM\xC2\xB9",
      "lpt\xC2\xB2.txt",
      "a:b",
      "a.txt:ads",
      "a<b",
      "a>b",
      "a\"b",
      "a|b",
      "a?b",
      "a*b",
      ("a\x01"
       "b"),
      "a\tb",
      "a\x80\x80.txt",
      "a\xC3",
      "\xED\xA0\x80",  // not UTF-8: would become U+FFFD
  };
  for (const char* name : refused) EXPECT_FALSE(IsPlainWindowsName(name)) << name;
  // Near misses: a device name with a character more or a digit missing is an ordinary name.
  const char* taken[] = {"a",
                         "a.txt",
                         ".hidden",
                         "com",
                         "COM10",
                         "lpt",
                         "nula",
                         "cons.txt",
                         "con_",
                         "a b",
                         "\xEF\xBC\x8F",
                         "x..y",
                         "a\xC3\x87\xC3\x87.txt"};
  for (const char* name : taken) EXPECT_TRUE(IsPlainWindowsName(name)) << name;
}

TEST(PathLimit, IsBytesOnPosixAndUtf16UnitsOnWindows) {
  EXPECT_TRUE(FitsPathLimit(std::string(4095, 'a'), P));
  EXPECT_FALSE(FitsPathLimit(std::string(4096, 'a'), P));
  EXPECT_EQ(PathLimitBytes(P), 4095u);

  EXPECT_TRUE(FitsPathLimit(std::string(32767, 'a'), W));
  EXPECT_FALSE(FitsPathLimit(std::string(32768, 'a'), W));
  std::string bmp;  // three bytes, one unit each
  for (int i = 0; i < 32767; ++i) bmp += "\xE2\x82\xA7";
  EXPECT_TRUE(FitsPathLimit(bmp, W));
  // Three-byte characters give the most bytes per unit, so this text of 3 * 32,767 = 98,301 bytes
  // is the longest that fits.
  EXPECT_EQ(PathLimitBytes(W), bmp.size());
  EXPECT_FALSE(FitsPathLimit(bmp + "a", W));
  // 16,383 pairs make 32,766 units, so "a" fills the limit and "ab" passes it. At 65,534 bytes
  // that text is still below PathLimitBytes, so only counting units can refuse it.
  std::string astral;  // four bytes, two units each
  for (int i = 0; i < 16383; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(FitsPathLimit(astral + "a", W));
  EXPECT_FALSE(FitsPathLimit(astral + "ab", W));
}

}  // namespace
}  // namespace base
