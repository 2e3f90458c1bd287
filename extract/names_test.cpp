/*
 * Checks how the names and link addresses stored in a package become places in the staging folder,
 * or are refused. ZipEntryName settles the bytes of a ZIP name, EntryTarget joins a name to the
 * staging folder, and CheckLinkSize, CheckSymlinks and HardLinkTarget judge links whose paths
 * already start with that folder. The path and link rules take the path style as an argument, so
 * one run covers both the Windows and the POSIX rules. Most tests loop over a table and check the
 * result together with the start of the error text, so that a refusal must name the entry or link
 * it is about.
 */
#include "extract/names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/utf8.h"

namespace extract {
namespace {

using namespace std::string_literals;

using base::PathStyle;
constexpr PathStyle W = PathStyle::kWindows;
constexpr PathStyle P = PathStyle::kPosix;

struct TargetCase {
  PathStyle style;
  // A std::string rather than a C string, since some names hold a NUL byte that must reach
  // EntryTarget with the bytes after it.
  std::string name;
  const char* want;  // nullptr: refused
};

// Leading separators are dropped and dot elements resolved: "veldrin/./a/../b" becomes veldrin\b
// below the staging folder. "veldrin/.." lands on the staging folder itself and is accepted, while
// "veldrin/../../x.dll" goes one level down and two up, and is refused. "../veldrin_update_x/a"
// begins with the same text as the staging folder, so a bare prefix comparison would wrongly take
// it. The fullwidth slash U+FF0F is an ordinary character, so the dots between two of them are not
// a parent element.
TEST(EntryTarget, KeepsEveryEntryInsideTheStagingFolder) {
  const TargetCase cases[] = {
      {W, "veldrin/app.dll", "veldrin_update\\veldrin\\app.dll"},
      {W, "/veldrin/x", "veldrin_update\\veldrin\\x"},
      {W, "\\veldrin\\x", "veldrin_update\\veldrin\\x"},
      {W, "veldrin/./a/../b", "veldrin_update\\veldrin\\b"},
      {W, "veldrin/..", "veldrin_update"},
      {W, "veldrin/../../x.dll", nullptr},
      {W, "../veldrin_update_x/a", nullptr},
      {W, "..\\..\\x", nullptr},
      {W, "C:x", nullptr},
      {W, "C:/x", nullptr},
      {W, "veldrin/.../x", nullptr},
      {W, "veldrin/nul.txt", nullptr},
      {W, "veldrin/COM1.txt", nullptr},
      {W, "veldrin/a.txt:ads", nullptr},
      {W, "veldrin/a.", nullptr},
      {W, "veldrin/a /b", nullptr},
      {W, "veldrin/a\x01", nullptr},
      {W, "veldrin/a?", nullptr},
      {W, "veldrin/\xEF\xBC\x8F..\xEF\xBC\x8Fx",
       "veldrin_update\\veldrin\\\xEF\xBC\x8F..\xEF\xBC\x8Fx"},
      {P, "veldrin/app.so", "veldrin_update/veldrin/app.so"},
      {P, "/veldrin/x", "veldrin_update/veldrin/x"},
      {P, "veldrin/../../x", nullptr},
      {P, "veldrin/nul.txt", "veldrin_update/veldrin/nul.txt"},
      {P, "veldrin/a:b", "veldrin_update/veldrin/a:b"},
      // A NUL byte would end the name at the system: "app.exe" would be made.
      {W, "veldrin/app.exe\0.txt"s, nullptr},
      {P, "veldrin/app.exe\0.txt"s, nullptr},
      {P, "\0"s, nullptr},
      // Bytes that are not UTF-8 would all become U+FFFD on Windows, so that
      // distinct names fall together; POSIX takes them as they are.
      {W, "veldrin/a\x80\x80.txt", nullptr},
      {W, "veldrin/a\xC3", nullptr},
      {W, "\xED\xA0\x80/x", nullptr},
      {P, "veldrin/a\x80\x80.txt", "veldrin_update/veldrin/a\x80\x80.txt"},
      {W, "veldrin/a\xC3\x87\xC3\x87.txt", "veldrin_update\\veldrin\\a\xC3\x87\xC3\x87.txt"},
      {P, "veldrin/a\xC3\x87\xC3\x87.txt", "veldrin_update/veldrin/a\xC3\x87\xC3\x87.txt"},
  };
  for (const TargetCase& c : cases) {
    std::string target;
    base::Error err = EntryTarget("veldrin_update", c.name, &target, c.style);
    // A null want expects a refusal, and the target is then printed only to show what was wrongly
    // accepted.
    if (c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.text;
      EXPECT_EQ(target, c.want) << c.name;
    } else {
      EXPECT_TRUE(err) << c.name << " gave " << target;
      // rfind with position 0 can match only at the very start, so this tests for a prefix. The
      // name is joined as a std::string, so the message must repeat it whole, NUL and invalid
      // bytes included.
      EXPECT_EQ(err.text.rfind("Unpack " + c.name + ": ", 0), 0u) << err.text;
    }
  }
}

// The bytes decide when the flag is not set: a name that is valid UTF-8 is kept, otherwise its
// high bytes are read through the code page, so C0 AF becomes two visible characters. ASCII,
// backslashes and NUL bytes come through unchanged. With the flag set nothing is converted, and
// invalid bytes remain for EntryTarget to judge, which refuses them in the Windows style.
TEST(ZipEntryName, ReadsNamesThatAreNotUtf8AsCodePage437) {
  const struct {
    std::string stored;
    bool utf8;
    std::string want;
  } cases[] = {
      {"veldrin/app.exe", false, "veldrin/app.exe"},
      {"veldrin/\xC3\xA9.txt", false, "veldrin/\xC3\xA9.txt"},  // UTF-8 without the flag
      {"a\x80\x80.txt", false, "a\xC3\x87\xC3\x87.txt"},        // two distinct names
      {"a\x81\x81.txt", false, "a\xC3\xBC\xC3\xBC.txt"},        // stay distinct
      {"\x9E\xE1\xFF", false, "\xE2\x82\xA7\xC3\x9F\xC2\xA0"},
      {"\xC0\xAF", false, "\xE2\x94\x94\xC2\xBB"},  // not an overlong '/'
      {"veldrin\\\x82\\", false, "veldrin\\\xC3\xA9\\"},
      {"a\x80\x80.txt", true, "a\x80\x80.txt"},  // said to be UTF-8: left to the name rules
      {"a\0\x80"s, false, "a\0\xC3\x87"s},
  };
  for (const auto& c : cases) EXPECT_EQ(ZipEntryName(c.stored, c.utf8), c.want) << c.stored;
}

// A lone byte from 0x80 up is never valid UTF-8, so each call here must go through the code page.
// If two bytes shared a character, two distinct entries could end up with one name and one would
// overwrite the other.
TEST(ZipEntryName, GivesEveryHighByteItsOwnCharacter) {
  std::set<std::string> seen;
  // The counter is an int because a byte-sized one could never exceed 0xFF and the loop would not
  // end.
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string name = ZipEntryName(std::string(1, static_cast<char>(b)), false);
    EXPECT_TRUE(base::IsValidUtf8(name)) << b;
    // One byte would mean an ASCII character, such as a separator, made out of a high byte.
    EXPECT_TRUE(name.size() == 2 || name.size() == 3) << b;
    // insert reports false in second when the character was already produced by an earlier byte.
    EXPECT_TRUE(seen.insert(name).second) << b;
  }
}

// Shared by the symlink and the hard link tables, which read the address differently: a symlink's
// starts from the folder of the link, a hard link's from the staging folder.
struct LinkCase {
  PathStyle style;
  std::string path;
  std::string address;
  bool ok;
};

// Addresses are judged at every step, not only by where they end: "../../veldrin_update/veldrin/a"
// comes back inside but has left on the way. From veldrin/a, "x/y/../../../b" goes two down and
// three up to veldrin/b and passes; one more ".." reaches the staging folder, outside the
// installed tree, and is refused. A link to a folder that holds it is refused because following it
// would loop. The longest accepted target is 4095 bytes on POSIX and 32767 letters on Windows.
TEST(CheckSymlinks, RefusesLinksThatLeadOutOrLoop) {
  const char* root = "veldrin_update";
  const LinkCase cases[] = {
      {P, "veldrin_update/veldrin/l", "lib/a.so", true},
      {P, "veldrin_update/veldrin/lib/l", "../a", true},
      {P, "veldrin_update/veldrin/l", "/etc/passwd", false},
      {P, "veldrin_update/veldrin/l", "../../x", false},
      {P, "veldrin_update/veldrin/l", "../../veldrin_update/veldrin/a", false},
      {P, "veldrin_update/veldrin/l", "", false},
      {P, "veldrin_update/veldrin/a/b/l", "..", false},  // an ancestor
      {P, "veldrin_update/veldrin/a/b/l", "../..", false},
      {P, "veldrin_update/veldrin/l", ".", false},
      {P, "veldrin_update/veldrin/l", "l", false},           // itself
      {P, "veldrin_update/veldrin/l", "chain", false},       // another link
      {P, "veldrin_update/veldrin/l", "chain/x", false},     // through another link
      {P, "veldrin_update/veldrin/l", "chain/../a", false},  // ".." after a link
      {P, "veldrin_update/veldrin/chain/l", "a", false},     // below another link
      {P, "veldrin_update", ".", false},                     // the folder itself
      {P, "veldrin_update", "veldrin_update/a", false},
      {W, "veldrin_update\\veldrin\\l", "lib\\a.dll", true},
      {W, "veldrin_update\\veldrin\\l", "lib/a.dll", true},
      {W, "veldrin_update\\veldrin\\l", "\\Windows", false},
      {W, "veldrin_update\\veldrin\\l", "C:\\Windows", false},
      {W, "veldrin_update\\veldrin\\l", "C:x", false},
      {W, "veldrin_update\\veldrin\\l", "\\\\srv\\share", false},
      {W, "veldrin_update\\veldrin\\l", "..\\..\\x", false},
      {W, "veldrin_update\\veldrin\\l", "nul", false},
      {W, "veldrin_update\\veldrin\\l", "...\\x", false},
      {W, "veldrin_update\\veldrin\\l", "CHAIN\\x", false},  // letter case
      {W, "veldrin_update", ".", false},
      // Links of the installed tree stay inside it, at every step: after the
      // move it is the application folder.
      {P, "veldrin_update/veldrin/x", "../payload", false},
      {P, "veldrin_update/veldrin/a/l", "../../veldrin/b", false},
      {P, "veldrin_update/veldrin/l", "x/../..", false},
      {P, "veldrin_update/veldrin/a/l", "x/y/../../../b", true},
      {P, "veldrin_update/veldrin/a/l", "x/y/../../../..", false},
      {P, "veldrin_update/veldrin", "other", false},  // the tree itself
      {W, "veldrin_update\\VELDRIN\\l", "..\\x", false},
      {W, "veldrin_update\\Veldrin\\a\\l", "..\\..\\veldrin\\x", false},
      // Other links are discarded with the staging folder; they stay in it.
      {P, "veldrin_update/other/l", "../veldrin/a", true},
      {P, "veldrin_update/other/l", "../../x", false},
      {P, "veldrin_update/l", "veldrin/a", true},
      {P, "veldrin_update/veldrinx/l", "../x", true},
      {P, "veldrin_update/Veldrin/l", "../x", true},  // not installed on POSIX
      // Addresses the system would cut, turn into U+FFFD or not take.
      {P, "veldrin_update/veldrin/l", "a\0b"s, false},
      {P, "veldrin_update/veldrin/l", "chain\0x"s, false},
      {W, "veldrin_update\\veldrin\\l", "a\0b"s, false},
      {P, "veldrin_update/veldrin/l", "a\x80", true},
      {W, "veldrin_update\\veldrin\\l", "a\x80", false},
      {P, "veldrin_update/veldrin/l", std::string(4095, 'a'), true},
      {P, "veldrin_update/veldrin/l", std::string(4096, 'a'), false},
      {W, "veldrin_update\\veldrin\\l", std::string(32767, 'a'), true},
      {W, "veldrin_update\\veldrin\\l", std::string(32768, 'a'), false},
  };
  for (const LinkCase& c : cases) {
    // The second link of each package, spelled with the separators of the case's style so that the
    // cases naming "chain" really meet it.
    const std::string other =
        c.style == W ? "veldrin_update\\veldrin\\chain" : "veldrin_update/veldrin/chain";
    // This link leads to its neighbour "a", which is acceptable by itself, so a refusal must come
    // from the case's own link.
    const std::vector<Link> all = {{c.path, c.address}, {other, "a"}};
    base::Error err = CheckSymlinks(root, all, c.style);
    // The address is cut to 40 bytes because some cases hold thousands.
    EXPECT_EQ(!err, c.ok) << c.path << " -> " << c.address.substr(0, 40) << ": " << err.text;
    if (err) {
      // Naming the case's path proves that the refusal is not about the chain link.
      EXPECT_EQ(err.text.rfind("Create link " + c.path + ": ", 0), 0u) << err.text;
    }
  }
}

// Windows folds letter case outside ASCII too: a link whose path passes
// through another link spelled in the other case is made through it.
TEST(CheckSymlinks, SeesALinkSpelledInAnotherCaseOnWindows) {
  // Taken by its text, the second address climbs from é to veldrin and ends at r\veldrin\x,
  // inside. But é is the first link in the other case and leads to r\veldrin\q, so three steps up
  // from there pass above r.
  const std::vector<Link> links = {{"r\\veldrin\\a\\b\\\xC3\x89", "..\\..\\q"},          // "É"
                                   {"r\\veldrin\\a\\b\\\xC3\xA9\\z", "..\\..\\..\\x"}};  // "é\z"
  // Each path is reported in its own spelling, not in the folded form that made them equal.
  EXPECT_EQ(CheckSymlinks("r", links, W).text,
            "Create link r\\veldrin\\a\\b\\\xC3\xA9\\z: lies below the link "
            "r\\veldrin\\a\\b\\\xC3\x89");
}

TEST(CheckSymlinks, NamesTheBoundThatALinkLeaves) {
  // The address gives veldrin_update/payload, still in the staging folder but outside the
  // installed tree, so the message must name the narrower bound.
  const std::vector<Link> installed = {{"veldrin_update/veldrin/x", "../payload"}};
  EXPECT_EQ(CheckSymlinks("veldrin_update", installed, P).text,
            "Create link veldrin_update/veldrin/x: target ../payload leads outside "
            "veldrin_update/veldrin");
  // From the folder other, the first ".." reaches the staging folder and the second leaves it,
  // which is the bound for links outside the installed tree.
  const std::vector<Link> other = {{"veldrin_update\\other\\x", "..\\..\\payload"}};
  EXPECT_EQ(CheckSymlinks("veldrin_update", other, W).text,
            "Create link veldrin_update\\other\\x: target ..\\..\\payload leads outside "
            "veldrin_update");
  // An overlong target is reported by its size, not by its text.
  const std::vector<Link> huge = {{"veldrin_update/veldrin/x", std::string(5000, 'a')}};
  EXPECT_EQ(CheckSymlinks("veldrin_update", huge, P).text,
            "Create link veldrin_update/veldrin/x: target of 5000 bytes is too long for a link");
}

// Every link is judged against all the others, wherever they stand in the
// package.
TEST(CheckSymlinks, SeesEveryOtherLink) {
  struct Case {
    std::vector<Link> links;
    std::string error;  // empty: all are made
  };
  // The refused link stands before the one it collides with in some cases and after it in others,
  // so a single pass that looks only at earlier links would fail. Cleaning "../m/../b" first would
  // give r/veldrin/b and hide the link m, which the system would enter.
  const Case cases[] = {
      {{{"r/veldrin/a", "b/x"}, {"r/veldrin/b", "c"}},
       "Create link r/veldrin/a: target b/x passes through the link r/veldrin/b"},
      {{{"r/veldrin/d", "x"}, {"r/veldrin/d/e", "y"}},
       "Create link r/veldrin/d/e: lies below the link r/veldrin/d"},
      {{{"r/veldrin/s/t/u", "v"}, {"r/veldrin/s", "w"}},
       "Create link r/veldrin/s/t/u: lies below the link r/veldrin/s"},
      {{{"r/veldrin/a/l", "../m/../b"}, {"r/veldrin/m", "b"}},
       "Create link r/veldrin/a/l: target ../m/../b passes through the link r/veldrin/m"},
      {{{"r/veldrin/a/l", "../b/x"}, {"r/veldrin/b/y", "z"}}, ""},  // beside, not through
  };
  for (const Case& c : cases) {
    base::Error err = CheckSymlinks("r", c.links, P);
    // The whole text is compared, so the message must name the right one of the two links as the
    // refused one.
    EXPECT_EQ(err ? err.text : "", c.error);
  }
  // Many links in shared folders, each to a name beside it.
  std::vector<Link> many;
  // Spreads the links over the folders d0 to d6, each leading into the next: link 6 is d6/l6 and
  // leads to ../d0/f6. Links are named l and targets f, so no target is itself a link and the
  // whole package must be accepted.
  for (int i = 0; i < 2000; ++i) {
    many.push_back({"r/veldrin/d" + std::to_string(i % 7) + "/l" + std::to_string(i),
                    "../d" + std::to_string((i + 1) % 7) + "/f" + std::to_string(i)});
  }
  base::Error err = CheckSymlinks("r", many, P);
  EXPECT_FALSE(err) << err.text;
  // 1000 % 7 is 6, so d6/l1000 is one of the links made above. The new link comes last, yet must
  // be matched against one from the middle of the list.
  many.push_back({"r/veldrin/x", "d6/l1000"});
  EXPECT_EQ(CheckSymlinks("r", many, P).text,
            "Create link r/veldrin/x: target d6/l1000 passes through the link r/veldrin/d6/l1000");
}

// Judges a target by its length alone, so a caller can refuse it before holding its bytes. On
// POSIX the bound is the one CheckSymlinks keeps: 4095 passes, 4096 does not.
TEST(CheckLinkSize, RefusesWhatNoLinkCanHoldBeforeItIsKept) {
  EXPECT_FALSE(CheckLinkSize("veldrin_update/veldrin/l", 4095, P));
  EXPECT_EQ(CheckLinkSize("veldrin_update/veldrin/l", 4096, P).text,
            "Create link veldrin_update/veldrin/l: target of 4096 bytes is too long for a link");
  EXPECT_EQ(CheckLinkSize("veldrin_update/veldrin/l", 1u << 20, P).text,
            "Create link veldrin_update/veldrin/l: target of 1048576 bytes is too long for a link");
  // Only the byte count is known here, while the Windows bound is in UTF-16 units, and one unit
  // takes up to three bytes of UTF-8. So 98301 bytes may still fit in 32767 units; CheckSymlinks,
  // which has the text, also refuses shorter targets such as 32768 letters.
  EXPECT_FALSE(CheckLinkSize("veldrin_update\\veldrin\\l", 3 * 32767, W));
  EXPECT_TRUE(CheckLinkSize("veldrin_update\\veldrin\\l", 3 * 32767 + 1, W));
  // The target is a single byte, so only the length of the link's own path can cause the refusal.
  const std::string deep = "veldrin_update/veldrin/" + std::string(4096, 'a');
  EXPECT_EQ(CheckLinkSize(deep, 1, P).text, "Create link " + deep + ": path too long for a link");
  // The same path passes in the Windows style, so this bound on the path belongs to POSIX.
  EXPECT_FALSE(CheckLinkSize(deep, 1, W));
}

// The address is an entry name counted from the staging folder: "veldrin/a" gives
// veldrin_update/veldrin/a, although the link itself lies in veldrin.
TEST(HardLinkTarget, StaysInsideTheStagingFolder) {
  std::string existing;
  EXPECT_FALSE(
      HardLinkTarget("veldrin_update", {"veldrin_update/veldrin/b", "veldrin/a"}, &existing, P));
  EXPECT_EQ(existing, "veldrin_update/veldrin/a");
  // Besides addresses that climb out, an empty one and "." are refused, as they name no file below
  // the staging folder.
  for (const char* address : {"../x", "veldrin/../../x", "", "."}) {
    base::Error err =
        HardLinkTarget("veldrin_update", {"veldrin_update/veldrin/b", address}, &existing, P);
    EXPECT_TRUE(err) << address;
    EXPECT_EQ(err.text.rfind("Create link veldrin_update/veldrin/b: ", 0), 0u) << err.text;
  }
  // This link lies outside the installed tree, so the tree's bound cannot be the reason; the
  // device name con is what Windows refuses.
  EXPECT_TRUE(
      HardLinkTarget("veldrin_update", {"veldrin_update\\b", "veldrin\\con"}, &existing, W));
}

// An installed hard link must share its file with the installed tree; one
// outside it is discarded, and may point anywhere in the staging folder.
TEST(HardLinkTarget, OfTheInstalledTreeStaysInsideIt) {
  // The installed tree's own folder is no valid target, as a hard link needs a file inside it.
  // VELDRIN and Veldrin are one folder on Windows, so a link between them stays inside; on POSIX
  // Veldrin is a different folder, and its link may lead to x.
  const LinkCase cases[] = {
      {P, "veldrin_update/veldrin/h", "veldrin/a", true},
      {P, "veldrin_update/veldrin/h", "other/f", false},
      {P, "veldrin_update/veldrin/h", "veldrin", false},
      {P, "veldrin_update/veldrin/h", "veldrin/../x", false},
      {P, "veldrin_update/other/h", "veldrin/f", true},
      {P, "veldrin_update/other/h", "other/f", true},
      {P, "veldrin_update/h", "x", true},
      {P, "veldrin_update/Veldrin/h", "x", true},
      {P, "veldrin_update/veldrin/h", "veldrin/a\0b"s, false},
      {P, "veldrin_update/veldrin/h", "veldrin/a\x80", true},
      {P, "veldrin_update/veldrin/h", "veldrin/" + std::string(4096, 'a'), false},
      {W, "veldrin_update\\VELDRIN\\h", "Other\\f", false},
      {W, "veldrin_update\\VELDRIN\\h", "Veldrin\\f", true},
      {W, "veldrin_update\\veldrin\\h", "veldrin\\a\x80", false},
  };
  for (const LinkCase& c : cases) {
    std::string existing;
    base::Error err = HardLinkTarget("veldrin_update", {c.path, c.address}, &existing, c.style);
    EXPECT_EQ(!err, c.ok) << c.path << " -> " << c.address.substr(0, 40) << ": " << err.text;
    if (err) {
      EXPECT_EQ(err.text.rfind("Create link " + c.path + ": ", 0), 0u) << err.text;
    }
  }
  std::string existing;
  // The message gives the address as stored in the package, but the bound as the full path of the
  // installed tree.
  EXPECT_EQ(
      HardLinkTarget("veldrin_update", {"veldrin_update/veldrin/h", "other/f"}, &existing, P).text,
      "Create link veldrin_update/veldrin/h: target other/f leads outside "
      "veldrin_update/veldrin");
}

}  // namespace
}  // namespace extract
