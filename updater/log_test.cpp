#include "updater/log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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

}  // namespace
