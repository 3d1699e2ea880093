// Strict UTF-8 validation, the Unicode white-space set and splitting text on it.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::common {
namespace {

TEST(Utf8Test, ValidPrefix) {
  const struct {
    std::string bytes;
    std::size_t prefix;
  } cases[] = {
      {"", 0},
      {"plain ascii", 11},
      {"caf\xc3\xa9", 5},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", 7},
      {std::string("a\0b", 3), 3},          // NUL is valid UTF-8
      {"ab\xff", 2},
      {"caf\xe9.xml", 3},                   // Latin-1 e-acute
      {"\xc0\xaf", 0},                      // overlong '/'
      {"\xe0\x80\xaf", 0},                  // overlong
      {"\xed\xa0\x80", 0},                  // surrogate
      {"\xf4\x90\x80\x80", 0},              // above U+10FFFF
      {"x\xe2\x82", 1},                     // truncated sequence
      {"\x80", 0},                          // lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_valid_prefix(c.bytes), c.prefix) << c.bytes;
}

TEST(Utf8Test, WhiteSpace) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x200B, 0xFEFF, 0x180E})
    EXPECT_FALSE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
}

TEST(Utf8Test, SplitOnWhiteSpace) {
  const struct {
    const char* text;
    std::vector<std::string_view> pieces;
  } cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"1 2", {"1", "2"}},
      {"  -1.5e3\t\t7 ", {"-1.5e3", "7"}},
      {"a\xc2\xa0" "b", {"a", "b"}},                 // no-break space separates
      {"a\xe3\x80\x80" "b\xe2\x80\xa8", {"a", "b"}},  // ideographic space, line separator
      {"\xc3\xa9t\xc3\xa9 x", {"\xc3\xa9t\xc3\xa9", "x"}},  // other letters stay whole
      {"a\xe2\x80\x8b" "b", {"a\xe2\x80\x8b" "b"}},  // a zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(split_white_space(c.text), c.pieces) << c.text;
}

}  // namespace
}  // namespace quorvane::common
