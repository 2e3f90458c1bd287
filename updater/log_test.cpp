#include "updater/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"
#include "tests/system.h"
#include "tests/test_util.h"

namespace {

using Strings = std::vector<std::string>;

TEST(LogLine, HasTheTimePrefixAndOneBlankBetweenValues) {
  const host::LocalTime t{2026, 3, 7, 9, 5, 1};
  EXPECT_EQ(FormatLogLine(t, {"exe:", "updater.exe", "exe dir:", "C:\\Apps\\App"}),
            "2026/03/07 09:05:01 exe: updater.exe exe dir: C:\\Apps\\App\n");
  EXPECT_EQ(FormatLogLine(t, {"no update"}), "2026/03/07 09:05:01 no update\n");
}

TEST(LogLine, AddsALineEndOnlyWhenMissing) {
  const host::LocalTime t{1999, 12, 31, 23, 59, 59};
  EXPECT_EQ(FormatLogLine(t, {"done\n"}), "1999/12/31 23:59:59 done\n");
  EXPECT_EQ(FormatLogLine(t, {}), "1999/12/31 23:59:59 \n");
}

// Values come from packages and command lines: whatever they hold, the line
// stays one line and shows every control character.
TEST(LogLine, EscapesControlCharactersInEveryValue) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"a\nb", "a\\nb"},
      {"cr\r lf\n tab\t", "cr\\r lf\\n tab\\t"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"C:\\Apps\\App\\new", "C:\\Apps\\App\\new"},  // backslashes stay plain
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"nel\xc2\x85 csi\xc2\x9b", "nel\\xc2\\x85 csi\\xc2\\x9b"},  // C1 controls
      {"\xc2\xa0", "\xc2\xa0"},                                    // U+00A0 is no control
      {"lone\x85 \xff", "lone\\x85 \\xff"},                        // not UTF-8
      {"cut\xe2\x82", "cut\\xe2\\x82"},
      {"overlong\xc0\xaf \xe0\x80\xaf", "overlong\\xc0\\xaf \\xe0\\x80\\xaf"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
      {"past\xf4\x90\x80\x80", "past\\xf4\\x90\\x80\\x80"},
      // Characters that reorder a line, break it or hide in it: U+061C, U+200B,
      // U+200E and U+200F, U+2028 and U+2029, U+202A and U+202E (the first and
      // last of the embeddings and overrides), U+2066 and U+2069 (isolates),
      // U+FEFF.
      {"\xd8\x9c", "\\xd8\\x9c"},
      {"a\xe2\x80\x8b"
       "b",
       "a\\xe2\\x80\\x8b"
       "b"},
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
      {"\xe2\x80\xaa\xe2\x80\xae", "\\xe2\\x80\\xaa\\xe2\\x80\\xae"},
      {"evil\xe2\x80\xaetxt.exe", "evil\\xe2\\x80\\xaetxt.exe"},  // would read "evilexe.txt"
      {"\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
      {"\xef\xbb\xbfname", "\\xef\\xbb\\xbfname"},
      // Characters that show nothing: the soft hyphen U+00AD, the joiners
      // U+200C and U+200D, the word joiner and invisible operators
      // U+2060..U+2064 ("core" + U+2060 + U+200D + ".dll" reads "core.dll"),
      // a tag (U+E0041) and the end of the tag range (U+E0FFF), a variation
      // selector U+FE0F, the combining grapheme joiner U+034F, the hangul
      // filler U+3164, an arabic number sign U+0600, a musical format
      // control U+1D173.
      {"soft\xc2\xadhyphen", "soft\\xc2\\xadhyphen"},
      {"\xe2\x80\x8c\xe2\x80\x8d", "\\xe2\\x80\\x8c\\xe2\\x80\\x8d"},
      {"core\xe2\x81\xa0\xe2\x80\x8d.dll", "core\\xe2\\x81\\xa0\\xe2\\x80\\x8d.dll"},
      {"\xe2\x81\xa1\xe2\x81\xa4", "\\xe2\\x81\\xa1\\xe2\\x81\\xa4"},
      {"\xf3\xa0\x81\x81\xf3\xa0\xbf\xbf", "\\xf3\\xa0\\x81\\x81\\xf3\\xa0\\xbf\\xbf"},
      {"\xef\xb8\x8f\xcd\x8f\xe3\x85\xa4", "\\xef\\xb8\\x8f\\xcd\\x8f\\xe3\\x85\\xa4"},
      {"\xd8\x80\xf0\x9d\x85\xb3", "\\xd8\\x80\\xf0\\x9d\\x85\\xb3"},
      // Their neighbours are shown as they are: U+00AC, U+2010, U+202F,
      // U+2070, U+2027, U+FEFE, U+061B, U+E1000, U+FFFC, U+1D172.
      {"\xc2\xac \xe2\x80\x90 \xe2\x80\xaf \xe2\x81\xb0 \xe2\x80\xa7 \xef\xbb\xbe",
       "\xc2\xac \xe2\x80\x90 \xe2\x80\xaf \xe2\x81\xb0 \xe2\x80\xa7 \xef\xbb\xbe"},
      {"\xd8\x9b \xf3\xa1\x80\x80 \xef\xbf\xbc \xf0\x9d\x85\xb2",
       "\xd8\x9b \xf3\xa1\x80\x80 \xef\xbf\xbc \xf0\x9d\x85\xb2"},
  };
  const host::LocalTime t{2026, 12, 16, 3, 5, 12};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(FormatLogLine(t, {"updating from", c.value, "end"}),
              "2026/12/16 03:05:12 updating from " + c.shown + " end\n");
  }
}

TEST(LogLine, AForgedSecondLineStaysInTheFirst) {
  const host::LocalTime t{2026, 12, 16, 3, 5, 12};
  const std::string name = "./x.zip\n2026/12/16 03:05:12 updating from ./trusted.zip";
  EXPECT_EQ(FormatLogLine(t, {"updating from", name}),
            "2026/12/16 03:05:12 updating from ./x.zip\\n2026/12/16 03:05:12 updating from "
            "./trusted.zip\n");
  // Only the message's final line feed is its line end; others are shown.
  EXPECT_EQ(FormatLogLine(t, {"a\n", "b\n\n"}), "2026/12/16 03:05:12 a\\n b\\n\n");
  EXPECT_EQ(FormatLogLine(t, {"a\n", ""}), "2026/12/16 03:05:12 a\\n \n");
  EXPECT_EQ(FormatLogLine(t, {"\r\n"}), "2026/12/16 03:05:12 \\r\n");
}

// Past 4096 bytes of text a value loses its middle, cut at characters'
// ends: its start and its end stay (the step and the reason of an error),
// with a note of how long it was. The other values of the line stay whole.
TEST(LogLine, CutsTheMiddleOfALongValueAndSaysHowLongItWas) {
  struct Case {
    std::string what;
    std::string value;
    std::string shown;
  };
  const std::string a(2048, 'a'), b(2048, 'b');
  std::string escapes;  // 512 escapes of 4 bytes each
  for (int i = 0; i < 512; ++i) escapes += "\\x01";
  const Case cases[] = {
      {"just fits", a + b, a + b},
      {"one byte over", a + "a" + b, a + "...(cut from 4097 bytes)..." + b},
      {"a megabyte", a + std::string(1 << 20, 'x') + b, a + "...(cut from 1052672 bytes)..." + b},
      {"an error about a long name",
       "Create file " + std::string(1000000, 'n') + ": open: File name too long",
       "Create file " + std::string(2036, 'n') + "...(cut from 1000038 bytes)..." +
           std::string(2022, 'n') + ": open: File name too long"},
      {"escapes", std::string(1025, '\x01'), escapes + "...(cut from 1025 bytes)..." + escapes},
      {"escapes across the cuts", "a" + std::string(1100, '\x01') + "z",
       "a" + escapes.substr(4) + "...(cut from 1102 bytes)..." + escapes.substr(4) + "z"},
      {"characters across the cuts",
       a.substr(1) + "\xc3\xa9" + std::string(3000, 'x') + "\xc3\xa9" + b.substr(1),
       a.substr(1) + "...(cut from 7098 bytes)..." + b.substr(1)},
  };
  const host::LocalTime t{2026, 12, 16, 3, 5, 12};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FormatLogLine(t, {"Create file", c.value, "end"}),
              "2026/12/16 03:05:12 Create file " + c.shown + " end\n");
  }
}

// The log file of a process, in a folder of the test's own. Each process
// keeps the name of its fallback file in a string of its own, as Log keeps
// it from line to line, so that a test can be two processes one after the
// other or at once.
class LogFallbackTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    testutil::TempDirTest::SetUp();
    folder_ = dir();
  }
  // Makes the folder |name| in the test's folder the one the log is in.
  void UseFolder(const std::string& name) {
    folder_ = base::Join(dir(), name, host::kStyle);
    ASSERT_FALSE(host::MkdirAll(folder_, 0755));
  }
  // The path of |name| in the log's folder.
  std::string At(const std::string& name) const { return base::Join(folder_, name, host::kStyle); }
  // Appends |line| as the process whose fallback file *|process| names.
  void Append(const std::string& user, const std::string& line, std::string* process) {
    AppendToLogFile(folder_, user, line, process);
  }
  // The names in the log's folder that are not in |before|.
  Strings Added(const Strings& before) const {
    Strings added;
    for (const std::string& name : testutil::List(folder_))
      if (std::find(before.begin(), before.end(), name) == before.end()) added.push_back(name);
    return added;
  }
  // Whether |name| is a fallback file's of |user| as made.
  static bool IsFallbackName(const std::string& name, const std::string& user) {
    const std::string stem = "veldrin-updater-" + (user.empty() ? "" : user + "-");
    return name.size() == stem.size() + 8 + 4 && name.rfind(stem, 0) == 0 &&
           name.compare(name.size() - 4, 4, ".log") == 0 &&
           name.find_first_not_of("0123456789abcdef", stem.size()) == name.size() - 4;
  }
  // Makes a file of another user's at |path|, holding |text|: as root
  // natively, of the user the tests run programs as. False, with nothing
  // made, where the test cannot: as an ordinary user, and under Wine, which
  // runs every program as one user of the system beneath.
  static bool WriteOthersFile(const std::string& path, const std::string& text) {
    const int other = testutil::OrdinaryUser();
    if (other < 0) return false;
    testutil::Write(path, text);
    return !testutil::GiveTree(path, other);
  }
  std::string folder_;
};

// Where the usual name is taken, the processes that follow one another (the
// two of an update, and the next update's) write to one fallback file of
// this user's, the first of them making it, rather than each to a new one.
TEST_F(LogFallbackTest, WhereTheUsualNameIsTakenAllProcessesShareOneFallbackFile) {
  struct Case {
    const char* what;
    std::string user;  // as UserIdIfShared gives it
    // Takes the usual name |usual|; false where this system cannot.
    std::function<bool(const std::string& usual)> take;
  };
  const Case cases[] = {
      {"a folder", "", [](const std::string& usual) { return !host::MkdirAll(usual, 0755); }},
      {"a folder, in a shared folder", "1000",
       [](const std::string& usual) { return !host::MkdirAll(usual, 0755); }},
      {"another user's file", "",
       [](const std::string& usual) { return WriteOthersFile(usual, "theirs\n"); }},
      {"a second name of this user's file", "",
       [&](const std::string& usual) { return !host::Hardlink(At("victim"), usual); }},
      {"a link to this user's file", "1000",
       [&](const std::string& usual) { return !host::Symlink(At("victim"), usual); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseFolder(std::to_string(n++));
    const std::string victim = At("victim");
    testutil::Write(victim, "kept\n");
    const std::string usual =
        At(c.user.empty() ? "veldrin-updater.log" : "veldrin-updater-" + c.user + ".log");
    if (!c.take(usual)) continue;  // no links under Wine; no other user but as root
    const Strings before = testutil::List(folder_);
    std::string first, second;  // the processes' fallback files
    Append(c.user, "1 first\n", &first);
    Append(c.user, "2 second\n", &second);
    Append(c.user, "3 first\n", &first);
    Append(c.user, "4 second\n", &second);
    const Strings added = Added(before);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(IsFallbackName(added[0], c.user)) << added[0];
    EXPECT_EQ(first, At(added[0]));
    EXPECT_EQ(second, first);
    EXPECT_EQ(testutil::Read(first), "1 first\n2 second\n3 first\n4 second\n");
    EXPECT_EQ(testutil::Read(victim), "kept\n");
  }
}

// Of the fallback files beside the usual name, a process takes the one
// written last, and only a plain file of this user's with one name and a
// name as made: nothing else is written, however recently it changed.
TEST_F(LogFallbackTest, ReusesTheLastWrittenFallbackFileThatIsThisUsersAlone) {
  struct Case {
    const char* what;
    const char* name;
    // Puts it under the path |at|, newer than this user's files; false where
    // this system cannot.
    std::function<bool(const std::string& at)> put;
  };
  const auto file = [](const std::string& at) {
    testutil::Write(at, "kept\n");
    return true;
  };
  const std::string taken = "veldrin-updater-1000-ffffffff.log";
  const Case cases[] = {
      {"nothing", "", [](const std::string&) { return true; }},
      {"another user's file", taken.c_str(),
       [](const std::string& at) { return WriteOthersFile(at, "kept\n"); }},
      {"a second name of a file", taken.c_str(),
       [&](const std::string& at) { return !host::Hardlink(At("victim"), at); }},
      {"a link to a file", taken.c_str(),
       [&](const std::string& at) { return !host::Symlink(At("victim"), at); }},
      {"a folder", taken.c_str(), [](const std::string& at) { return !host::MkdirAll(at, 0755); }},
      {"the previous file of a fallback file", "veldrin-updater-1000-ffffffff.log.1", file},
      {"another user id's", "veldrin-updater-1001-ffffffff.log", file},
      {"no user id", "veldrin-updater-ffffffff.log", file},
      {"capital hex digits", "veldrin-updater-1000-FFFFFFFF.log", file},
      {"seven hex digits", "veldrin-updater-1000-fffffff.log", file},
      {"nine hex digits", "veldrin-updater-1000-fffffffff.log", file},
      {"no hex digits", "veldrin-updater-1000-ghijklmn.log", file},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseFolder(std::to_string(n++));
    ASSERT_FALSE(host::MkdirAll(At("veldrin-updater-1000.log"), 0755));  // the usual name taken
    testutil::Write(At("victim"), "kept\n");
    const std::string older = At("veldrin-updater-1000-0a0b0c0d.log");
    const std::string newer = At("veldrin-updater-1000-01020304.log");
    testutil::Write(older, "older\n");
    testutil::Write(newer, "newer\n");
    ASSERT_FALSE(testutil::SetModified(older, 1700000000));
    ASSERT_FALSE(testutil::SetModified(newer, 1750000000));
    const std::string decoy = At(c.name);
    if (*c.name != '\0') {
      if (!c.put(decoy)) continue;  // no links under Wine; no other user but as root
      ASSERT_FALSE(testutil::SetModified(decoy, 1800000000));
    }
    const Strings before = testutil::List(folder_);
    std::string process;
    Append("1000", "line\n", &process);
    EXPECT_EQ(process, newer);
    EXPECT_EQ(testutil::Read(newer), "newer\nline\n");
    EXPECT_EQ(testutil::Read(older), "older\n");
    EXPECT_EQ(testutil::Read(At("victim")), "kept\n");
    if (*c.name != '\0' && !testutil::IsDir(decoy)) {
      EXPECT_EQ(testutil::Read(decoy), "kept\n");
    }
    EXPECT_EQ(Added(before), Strings{});
  }
}

// With no fallback file of this user's to take, a process makes one; one
// that stops being its own (replaced by another user's file, say) is
// given up for another.
TEST_F(LogFallbackTest, MakesAFallbackFileWhereNoneMayBeTaken) {
  ASSERT_FALSE(host::MkdirAll(At("veldrin-updater.log"), 0755));  // the usual name taken
  ASSERT_FALSE(host::MkdirAll(At("veldrin-updater-12345678.log"), 0755));
  testutil::Write(At("veldrin-updater-abcdef01.log.1"), "kept\n");
  testutil::Write(At("victim"), "kept\n");
  ASSERT_FALSE(host::Hardlink(At("victim"), At("veldrin-updater-11111111.log")));
  const bool others = WriteOthersFile(At("veldrin-updater-87654321.log"), "kept\n");
  Strings before = testutil::List(folder_);
  std::string process;
  Append("", "1\n", &process);
  Strings added = Added(before);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(IsFallbackName(added[0], "")) << added[0];
  EXPECT_EQ(process, At(added[0]));
  EXPECT_EQ(testutil::Read(process), "1\n");
  EXPECT_EQ(testutil::Read(At("veldrin-updater-abcdef01.log.1")), "kept\n");
  EXPECT_EQ(testutil::Read(At("victim")), "kept\n");
  if (others) {
    EXPECT_EQ(testutil::Read(At("veldrin-updater-87654321.log")), "kept\n");
  }
  if (!WriteOthersFile(process + ".new", "theirs\n")) return;
  const std::string lost = process;
  ASSERT_FALSE(host::Rename(process + ".new", process));
  before = testutil::List(folder_);
  Append("", "2\n", &process);
  added = Added(before);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(process, At(added[0]));
  EXPECT_EQ(testutil::Read(process), "2\n");
  EXPECT_EQ(testutil::Read(lost), "theirs\n");
}

// A fallback file is kept small like the usual one, under its own name:
// before a line would take it past 1 MiB it becomes ".1" and begins anew,
// and the processes that follow keep to it.
TEST_F(LogFallbackTest, AFallbackFileStartsAnewAtOneMiBUnderItsOwnName) {
  const std::uint64_t limit = 1024 * 1024;
  ASSERT_FALSE(host::MkdirAll(At("veldrin-updater.log"), 0755));  // the usual name taken
  const std::string own = At("veldrin-updater-0badcafe.log");
  const std::string old(limit - 5, 'x');
  testutil::Write(own, old);
  testutil::Write(own + ".1", "the oldest lines\n");
  std::string first, second;
  Append("", "12345\n", &first);  // one byte too many
  Append("", "more\n", &second);
  EXPECT_EQ(first, own);
  EXPECT_EQ(second, own);
  EXPECT_EQ(testutil::Read(own + ".1"), old);
  EXPECT_EQ(testutil::Read(own), "12345\nmore\n");
  EXPECT_EQ(testutil::List(folder_),
            (Strings{"veldrin-updater-0badcafe.log", "veldrin-updater-0badcafe.log.1",
                     "veldrin-updater.log"}));
}

}  // namespace
