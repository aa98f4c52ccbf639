// The JSON string writer copies runs of plain bytes at once and checks UTF-8 as it goes: what it
// writes is the escaped text, valid UTF-8 whatever came in, wherever the run breaks.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "util/json_writer.h"
#include "util/utf8.h"

namespace velmora::util {
namespace {

TEST(JsonStringWriter, EscapesAndReplacesIllFormedSequencesAtAnyPlaceInALongText) {
  const struct {
    std::string in;
    std::string out;  // without the quotes
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\"\\\n\r\t\b\f\x01\x1f\x7f", "\\\"\\\\\\n\\r\\t\\b\\f\\u0001\\u001f\x7f"},
      {"ok \xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\x8e", "ok \xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\x8e"},
      {"tru\xc3", "tru\uFFFD"},
      {"\xff\"\xfe\n", "\uFFFD\\\"\uFFFD\\n"},
      // A surrogate, an overlong form and a code point past U+10FFFF: one U+FFFD per byte.
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      // A sequence cut short is one U+FFFD for its maximal subpart, and the byte after it stays.
      {"\xe6\x97x", "\uFFFDx"},
      {"\xf0\x9f\x93", "\uFFFD"},
  };
  // Each case alone, and inside runs of plain text long enough that it falls at every place of
  // the writer's blocks.
  for (const auto& c : cases) {
    EXPECT_EQ(json_string(c.in), "\"" + c.out + "\"") << c.in;
    // A record's key is written alike, whether it is a plain name or not.
    std::string key;
    append_key(key, c.in);
    EXPECT_EQ(key, "\"" + c.out + "\"") << c.in;
    for (std::size_t pad = 0; pad < 40; pad += 7) {
      const std::string left(pad, 'a'), right(40 - pad, 'b');
      EXPECT_EQ(json_string(left + c.in + right), "\"" + left + c.out + right + "\"") << pad << " " << c.in;
      // A text known to be well-formed is written alike without the check.
      if (is_valid_utf8(c.in)) {
        std::string valid;
        append_valid_json_text(valid, left + c.in + right);
        EXPECT_EQ(valid, left + c.out + right) << pad << " " << c.in;
        EXPECT_EQ(valid_json_string_size(left + c.in + right), valid.size() + 2) << pad << " " << c.in;
      }
    }
  }
}

TEST(JsonStringWriter, WritesWhatTheGenericReaderReadsBackForEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  all += all;
  const std::string written = json_string(all);
  ASSERT_TRUE(is_valid_utf8(written));
  EXPECT_EQ(nlohmann::json::parse(written).get<std::string>(), to_utf8_lossy(all));
}

TEST(JsonValueWriter, WritesWhatTheGenericDumpWrites) {
  const auto value = nlohmann::json::parse(
      R"({"z":[1,-2,18446744073709551615,-9223372036854775808,true,false,null,"t\u00e9\n"],"a":{"k":{}},"e":[],"f":1.5})");
  std::string out;
  append_json_value(out, value);
  EXPECT_EQ(out, value.dump());
  std::string bad;
  append_json_value(bad, nlohmann::json{{"k\x80", "v\xc3"}});
  EXPECT_EQ(bad, "{\"k\uFFFD\":\"v\uFFFD\"}");
}

}  // namespace
}  // namespace velmora::util
