/*
 * Checks the decoder on whole texts with IsValidUtf8, then on the front of a text, where the
 * length from Utf8Length is what Utf8CodePoint needs as its |n|.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace base {
namespace {

TEST(Utf8, TakesOnlyWellFormedSequences) {
  // The row with a zero byte gives its length, as the view would otherwise end after "a". F4 8F
  // passes and F4 90 fails because 8F is the highest second byte after F4.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},          // U+00E9
      {"\xE2\x82\xA7", true},      // U+20A7
      {"\xEF\xBF\xBD", true},      // U+FFFD itself
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {std::string_view("a\0b", 3), true},
      {"\x80", false},  // a stray continuation byte
      {"a\x80\x80.txt", false},
      {"\xC3", false},  // cut short
      {"\xE2\x82", false},
      {"\xC3\x28", false},  // a continuation byte missing
      {"\xC0\xAF", false},  // overlong '/'
      {"\xE0\x80\xAF", false},
      {"\xF0\x80\x80\xAF", false},
      {"\xED\xA0\x80", false},      // a surrogate half
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},
      {"\xFF", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(IsValidUtf8(text), valid) << text;
}

TEST(Utf8, DecodesOneCodePointAtTheFront) {
  const struct {
    std::string_view text;
    std::size_t length;
    std::uint32_t code_point;
  } cases[] = {
      {"a\xC3\xA9", 1, 'a'},
      {"\xC3\xA9z", 2, 0xe9},
      {"\xE2\x82\xA7", 3, 0x20a7},
      {"\xF4\x8F\xBF\xBFz", 4, 0x10ffff},
      {"\xE0\x80\xAF", 0, 0},  // overlong: no sequence at all
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8Length(c.text), c.length) << c.text;
    // Utf8CodePoint reads the first byte unchecked, so a length of 0, as for the empty text, must
    // not reach it.
    if (c.length != 0) {
      EXPECT_EQ(Utf8CodePoint(c.text, c.length), c.code_point) << c.text;
    }
  }
}

}  // namespace
}  // namespace base
