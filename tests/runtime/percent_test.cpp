/*
 * Checks percent coding: encoding keeps only the unreserved ASCII bytes and writes every other
 * byte as an upper-case %XX pair, decoding turns '+' into a space and hex pairs of either case
 * into bytes, and decoding an encoded text gives it back.
 */
#include "commands/runtime/percent.h"

#include <gtest/gtest.h>

namespace velmora::runtime {
namespace {

struct Case {
  std::string_view in;
  std::string_view out;
};

TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {":", "%3A"},
      {"/", "%2F"},
      {" +%&=?#", "%20%2B%25%26%3D%3F%23"},
      {"é✓", "%C3%A9%E2%9C%93"},
      {std::string_view("\0\x7f\xff", 3), "%00%7F%FF"},
      {"http://127.0.0.1:43127/cb", "http%3A%2F%2F127.0.0.1%3A43127%2Fcb"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(PercentDecode, DecodesPlusAndHexPairsAndKeepsStrayPercent) {
  // A malformed escape keeps its '%' as is: in "%%41" the first '%' is followed by "%4", which is
  // not two hex digits, so it stays, and "%41" then becomes 'A'.
  const Case cases[] = {
      {"", ""},         {"abc", "abc"},  {"a+b", "a b"},  {"%41%4a%4A", "AJJ"},
      {"%2B%2b", "++"}, {"%C3%A9", "é"}, {"%FF", "\xff"}, {"%00x", std::string_view("\0x", 2)},
      {"%zz", "%zz"},   {"%4g", "%4g"},  {"%%41", "%A"},  {"%é", "%é"},
      {"%4", "%4"},     {"ab%", "ab%"},  {"%", "%"},      {"100%+sure", "100% sure"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(PercentCoding, DecodeUndoesEncode) {
  const std::string text = "token: a+b/c?d=e&f é ✓ ~";
  EXPECT_EQ(percent_decode(percent_encode(text)), text);
}

}  // namespace
}  // namespace velmora::runtime
