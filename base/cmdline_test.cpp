#include "base/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

using Args = std::vector<std::string>;

struct SplitCase {
  const char* line;
  Args want;
};

TEST(SplitCommandLine, FollowsTheRuntimeRules) {
  const SplitCase cases[] = {
      {"", {}},
      {" \t  ", {}},
      {"p", {"p"}},
      {"p a b", {"p", "a", "b"}},
      {"p\ta \t b  ", {"p", "a", "b"}},
      // Argument 0: quotes group and vanish, backslashes are plain.
      {R"("C:\Program Files\x.exe" a)", {R"(C:\Program Files\x.exe)", "a"}},
      {R"("C:\dir\\" x)", {R"(C:\dir\\)", "x"}},
      {R"("a\"b c)", {R"(a\b)", "c"}},
      {R"(p" "q r)", {"p q", "r"}},
      {R"("p a b)", {"p a b"}},
      {R"("" a)", {"", "a"}},
      {R"("")", {""}},
      {" a", {"", "a"}},  // a leading blank leaves argument 0 empty
      // Backslashes before a quote.
      {R"(p \")", {"p", "\""}},
      {R"(p a\"b)", {"p", R"(a"b)"}},
      {R"(p a\\"b c")", {"p", R"(a\b c)"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {R"(p a\\\\"b")", {"p", R"(a\\b)"}},
      {R"(p "a b\\")", {"p", R"(a b\)"}},
      // Backslashes elsewhere are literal.
      {R"(p a\b\\c \\server\share)", {"p", R"(a\b\\c)", R"(\\server\share)"}},
      {R"(p a\)", {"p", R"(a\)"}},
      // Quotes group and toggle anywhere in an argument.
      {R"(p a"b c"d e)", {"p", "ab cd", "e"}},
      {R"(p "a b)", {"p", "a b"}},
      {R"(p "" "")", {"p", "", ""}},
      {R"(p "")", {"p", ""}},
      // "" inside a quoted run is a literal quote and the run goes on.
      {R"(p "a""b c")", {"p", R"(a"b c)"}},
      {R"(p """")", {"p", "\""}},
      {R"(p """ x)", {"p", "\" x"}},
      {R"(p a""b)", {"p", "ab"}},
      // Bytes of UTF-8 text pass through.
      {"p \xC3\xA9 \"\xC3\xBC \xC3\x9F\"", {"p", "\xC3\xA9", "\xC3\xBC \xC3\x9F"}},
  };
  for (const SplitCase& c : cases)
    EXPECT_EQ(SplitCommandLine(c.line), c.want) << "line: [" << c.line << "]";
}

TEST(QuoteArgument, QuotesOnlyWhatNeedsIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"", R"("")"},
      {"a", "a"},
      {R"(C:\a\b\)", R"(C:\a\b\)"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a b\)", R"("a b\\")"},
      {R"(a\b c)", R"("a\b c")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteArgument(in), want) << in;
}

TEST(BuildCommandLine, QuotesArgumentZeroByItsOwnRule) {
  EXPECT_EQ(BuildCommandLine("./updater.old", {"pkg.zip"}), "./updater.old pkg.zip");
  EXPECT_EQ(BuildCommandLine(R"(C:\My Apps\u.exe)", {}), R"("C:\My Apps\u.exe")");
  // A trailing backslash stays single: argument 0 takes backslashes literally.
  EXPECT_EQ(BuildCommandLine(R"(a b\)", {"x"}), R"("a b\" x)");
  EXPECT_EQ(BuildCommandLine("", {""}), R"("" "")");
}

// Every string made of up to four awkward characters survives building and
// splitting, as an argument and as argument 0 (which cannot hold '"').
TEST(BuildCommandLine, RoundTripsAwkwardArguments) {
  const std::vector<std::string> alphabet = {"a", " ", "\t", "\"", "\\", "\xC3\xA9"};
  std::vector<std::string> strings = {""};
  for (std::size_t begin = 0, len = 0; len < 4; ++len) {
    const std::size_t end = strings.size();
    for (std::size_t i = begin; i < end; ++i)
      for (const std::string& c : alphabet) strings.push_back(strings[i] + c);
    begin = end;
  }
  ASSERT_EQ(strings.size(), 1u + 6 + 36 + 216 + 1296);
  for (const std::string& s : strings) {
    ASSERT_EQ(SplitCommandLine(BuildCommandLine("p", {s})), (Args{"p", s}))
        << "[" << s << "] as " << BuildCommandLine("p", {s});
    ASSERT_EQ(SplitCommandLine(BuildCommandLine("p", {s, s, "x"})), (Args{"p", s, s, "x"}));
    if (s.find('"') == std::string::npos) {
      ASSERT_EQ(SplitCommandLine(BuildCommandLine(s, {"x"})), (Args{s, "x"}))
          << "[" << s << "] as " << BuildCommandLine(s, {"x"});
    }
  }
}

TEST(ProgramCandidates, TriesTheNameThenEachExtension) {
  EXPECT_EQ(ProgramCandidates("./prog", nullptr),
            (Args{"./prog", "./prog.com", "./prog.exe", "./prog.bat", "./prog.cmd"}));
  EXPECT_EQ(ProgramCandidates("p.old", ".COM;;.Exe;"), (Args{"p.old", "p.old.com", "p.old.exe"}));
  EXPECT_EQ(ProgramCandidates("p", ""), (Args{"p"}));
}

}  // namespace
}  // namespace base
