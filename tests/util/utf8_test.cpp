#include "util/utf8.h"

#include <gtest/gtest.h>

#include <vector>

#include "util/json_writer.h"

namespace velmora::util {
namespace {

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"Привет", "Привет"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC3", R},      // cut two-byte sequence
      {"\xE2\x82", R},  // cut three-byte sequence: one replacement
      {"\xE2\x82"
       "A",
       R + "A"},
      {"\xF0\x9F\x98", R},                  // cut four-byte sequence
      {"\xED\xA0\x80", R + R + R},          // surrogate: each byte on its own
      {"\xC0\x80", R + R},                  // overlong
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80\x80", R + R},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

// Output cut into pieces at any point decodes as the whole stream does: a character cut in two
// waits for its rest; what is ill-formed is replaced where it stands.
TEST(Utf8, StreamDecoderHoldsACutCharacterUntilItsRestComes) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    std::vector<std::string> pieces;
    std::vector<std::string> out;  // after each piece, then after the end
  } cases[] = {
      {{"caf\xC3", "\xA9!"}, {"caf", "\xC3\xA9!", ""}},
      {{"\xF0", "\x9F", "\x98", "\x80."}, {"", "", "", "\xF0\x9F\x98\x80.", ""}},
      {{"ab\xE2\x82"}, {"ab", R}},             // cut off by the end
      {{"\xE2\x82", "A"}, {"", R + "A", ""}},  // the rest never comes
      {{"x\xE0\x80"}, {"x" + R + R, ""}},      // no character begins so: nothing to wait for
      {{"\xC3\xA9\xFF"}, {"\xC3\xA9" + R, ""}},
      {{"\x80", "\x80"}, {R, R, ""}},
      {{"", "ok"}, {"", "ok", ""}},
  };
  for (const auto& c : cases) {
    Utf8StreamDecoder decoder;
    std::vector<std::string> out;
    std::string whole;
    for (const auto& piece : c.pieces) {
      out.emplace_back();
      decoder.feed(piece, out.back());
      whole += piece;
    }
    out.emplace_back();
    decoder.finish(out.back());
    EXPECT_EQ(out, c.out) << whole;
    std::string joined;
    for (const auto& o : out) joined += o;
    EXPECT_EQ(joined, to_utf8_lossy(whole));
  }
}

// Text from outside (a file name, a reader's message cut inside a character) may be ill-formed:
// the JSON written is valid all the same.
TEST(JsonWriter, IllFormedTextBecomesReplacementCharacters) {
  const struct {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"tru\xc3", "\"tru\uFFFD\""},
      {"\xff\"\xfe\n", "\"\uFFFD\\\"\uFFFD\\n\""},
      {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
      {"ok \xc3\xa9", "\"ok \xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
  JsonWriter w;
  w.begin_object().field("k\x80", std::string_view("v\xc3")).end_object();
  EXPECT_EQ(w.take(), "{\"k\uFFFD\":\"v\uFFFD\"}");
}

TEST(JsonWriter, FieldOrderAndEscapes) {
  JsonWriter w;
  w.begin_object()
      .field("z", std::string_view("a\"b\\c\n\x01"))
      .field("a", std::optional<std::int64_t>{})
      .field("n", std::uint64_t{18446744073709551615ull})
      .field("i", std::int64_t{-5})
      .key("list")
      .begin_array()
      .value(true)
      .value(false)
      .null()
      .end_array()
      .field("f", 12.5f)
      .field("whole", 3.0f)
      .field("nan", std::numeric_limits<float>::quiet_NaN())
      .end_object();
  EXPECT_EQ(w.take(),
            R"({"z":"a\"b\\c\n\u0001","a":null,"n":18446744073709551615,"i":-5,"list":[true,false,null],)"
            R"("f":12.5,"whole":3.0,"nan":null})");
}

}  // namespace
}  // namespace velmora::util
