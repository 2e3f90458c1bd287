#include "extract/names.h"

#include <gtest/gtest.h>

namespace extract {
namespace {

using host::PathStyle;
constexpr PathStyle W = PathStyle::kWindows;
constexpr PathStyle P = PathStyle::kPosix;

struct TargetCase {
  PathStyle style;
  const char* name;
  const char* want;  // nullptr: refused
};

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
      {W, "veldrin/\xEF\xBC\x8F..\xEF\xBC\x8Fx", "veldrin_update\\veldrin\\\xEF\xBC\x8F..\xEF\xBC\x8Fx"},
      {P, "veldrin/app.so", "veldrin_update/veldrin/app.so"},
      {P, "/veldrin/x", "veldrin_update/veldrin/x"},
      {P, "veldrin/../../x", nullptr},
      {P, "veldrin/nul.txt", "veldrin_update/veldrin/nul.txt"},
      {P, "veldrin/a:b", "veldrin_update/veldrin/a:b"},
  };
  for (const TargetCase& c : cases) {
    std::string target;
    host::Error err = EntryTarget("veldrin_update", c.name, &target, c.style);
    if (c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.text;
      EXPECT_EQ(target, c.want) << c.name;
    } else {
      EXPECT_TRUE(err) << c.name << " gave " << target;
      EXPECT_EQ(err.text.rfind("Unpack " + std::string(c.name) + ": ", 0), 0u) << err.text;
    }
  }
}

struct LinkCase {
  PathStyle style;
  const char* path;
  const char* address;
  bool ok;
};

TEST(CheckSymlink, RefusesLinksThatLeadOutOrLoop) {
  const char* root = "veldrin_update";
  const LinkCase cases[] = {
      {P, "veldrin_update/veldrin/l", "lib/a.so", true},
      {P, "veldrin_update/veldrin/lib/l", "../a", true},
      {P, "veldrin_update/veldrin/l", "/etc/passwd", false},
      {P, "veldrin_update/veldrin/l", "../../x", false},
      {P, "veldrin_update/veldrin/l", "../../veldrin_update/veldrin/a", false},
      {P, "veldrin_update/veldrin/l", "", false},
      {P, "veldrin_update/veldrin/a/b/l", "..", false},      // an ancestor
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
  };
  for (const LinkCase& c : cases) {
    const std::string other = c.style == W ? "veldrin_update\\veldrin\\chain"
                                           : "veldrin_update/veldrin/chain";
    const std::vector<Link> all = {{c.path, c.address}, {other, "a"}};
    host::Error err = CheckSymlink(root, all[0], all, c.style);
    EXPECT_EQ(!err, c.ok) << c.path << " -> " << c.address << ": " << err.text;
    if (err) {
      EXPECT_EQ(err.text.rfind("Create link " + std::string(c.path) + ": ", 0), 0u) << err.text;
    }
  }
}

TEST(HardLinkTarget, StaysInsideTheStagingFolder) {
  std::string existing;
  EXPECT_FALSE(HardLinkTarget("veldrin_update", {"veldrin_update/veldrin/b", "veldrin/a"},
                              &existing, P));
  EXPECT_EQ(existing, "veldrin_update/veldrin/a");
  for (const char* address : {"../x", "veldrin/../../x", "", "."}) {
    host::Error err =
        HardLinkTarget("veldrin_update", {"veldrin_update/veldrin/b", address}, &existing, P);
    EXPECT_TRUE(err) << address;
    EXPECT_EQ(err.text.rfind("Create link veldrin_update/veldrin/b: ", 0), 0u) << err.text;
  }
  EXPECT_TRUE(HardLinkTarget("veldrin_update", {"veldrin_update\\b", "veldrin\\con"},
                             &existing, W));
}

}  // namespace
}  // namespace extract
