// The frame loop's reader gives what the generic JSON reader gives for the same text: the same
// members, the same values down to the kind of each number, and the same error text.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "wsclient/connection.h"
#include "wsclient/frame_reader.h"

namespace velmora::wsclient {
namespace {

using json = nlohmann::json;

// A value's dump with the kind of every number beside it: 0 and -0 read alike but are not.
std::string typed(const json& v) {
  std::string out;
  if (v.is_object()) {
    out += '{';
    for (const auto& [k, m] : v.items()) out += json(k).dump() + ":" + typed(m) + ",";
    return out + '}';
  }
  if (v.is_array()) {
    out += '[';
    for (const auto& m : v) out += typed(m) + ",";
    return out + ']';
  }
  return std::string(v.type_name()) +
         (v.is_number_unsigned()  ? "u"
          : v.is_number_integer() ? "i"
                                  : "") +
         ":" + v.dump();
}

std::string member(const json& frame, const char* key) {
  auto it = frame.find(key);
  return it != frame.end() && it->is_string() ? it->get<std::string>() : std::string();
}

TEST(FrameReader, ReadsEveryFrameAsTheGenericReaderDoes) {
  const std::string frames[] = {
      R"({"type":"call","id":"c1","method":"fs_stat","args":{"path":"/tmp/x"}})",
      R"({"args":{"n":[0,-0,1,-1,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]},"type":"call"})",
      R"({"type":"call","args":[1.5,-0.0,1e300,2.2250738585072014e-308,0.1,1E2,-1e-7]})",
      R"({"type":"call","id":"a","id":"b","args":{"k":1,"k":{"x":true}}})",
      R"({"type":"call","id":"\u00e9\ud83d\udcce\n\"\\\u0000","method":"ok \u65e5","args":null})",
      R"({"type":1,"id":["x"],"method":{}})",
      R"({"type":"ping"})",
      R"([{"type":"call"}])",
      R"("call")",
      R"(  {"type" : "call" , "args" : { } }  )",
      "\xEF\xBB\xBF{\"type\":\"call\"}",
      R"({"type":"call","args":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
  };
  for (const auto& text : frames) {
    const json generic = json::parse(text);
    for (const bool padded : {true, false}) {
      std::string message;
      if (padded) message.reserve(text.size() + kTextMessagePadding);
      message.assign(text);
      if (!padded) message.shrink_to_fit();
      auto frame = read_service_frame(message);
      ASSERT_TRUE(frame) << text << ": " << frame.error();
      const bool object = generic.is_object();
      EXPECT_EQ(frame->type, object ? member(generic, "type") : "") << text;
      EXPECT_EQ(frame->id, object ? member(generic, "id") : "") << text;
      EXPECT_EQ(frame->method, object ? member(generic, "method") : "") << text;
      const json args = object && generic.contains("args") ? generic["args"] : json();
      EXPECT_EQ(typed(frame->args), typed(args)) << text;
    }
  }
}

TEST(FrameReader, AnswersTextThatIsNotJsonWithTheGenericReadersError) {
  const std::string texts[] = {
      "",
      "not json",
      "{\"type\":\"call\"",
      "{\"type\":\"call\"} x",
      "{\"a\":1e400}",
      "{\"s\":\"tru\xc3\"}",
      "{\"s\":\"\x01\"}",
      "{\"a\":01}",
      "{'a':1}",
      "[1,]",
  };
  for (const auto& text : texts) {
    std::string error;
    try {
      ADD_FAILURE() << "parsed: " << json::parse(text).dump();
    } catch (const json::exception& e) {
      error = e.what();
    }
    auto frame = read_service_frame(text);
    ASSERT_FALSE(frame) << text;
    EXPECT_EQ(frame.error(), error) << text;
  }
}

// Nesting to the bound is read; one level more is refused by both readers (the fast one, and the
// generic one that "-0" sends a frame to) with the same error, before a value is built. Brackets
// inside strings are text.
TEST(FrameReader, RefusesNestingDeeperThanTheBound) {
  const auto nested = [](std::size_t levels, const std::string& inner) {
    return R"({"type":"call","args":)" + std::string(levels - 1, '[') + inner + std::string(levels - 1, ']') +
           "}";
  };
  const std::string head = R"({"type":"call","args":)";
  const struct {
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {nested(512, "1"), ""},
      {nested(512, "-0"), ""},
      {nested(512, R"("[[[{{{")"), ""},
      {nested(513, "1"), "nesting deeper than 512 levels at byte " + std::to_string(head.size() + 512)},
      {nested(513, "-0"), "nesting deeper than 512 levels at byte " + std::to_string(head.size() + 512)},
      {head + std::string(100'000, '['),
       "nesting deeper than 512 levels at byte " + std::to_string(head.size() + 512)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const auto frame = read_service_frame(c.text);
    EXPECT_EQ(frame ? "" : frame.error(), c.error);
    EXPECT_EQ(nesting_error(c.text).value_or(""), c.error);
    if (frame) {
      EXPECT_EQ(frame->type, "call");
    }
  }
}

}  // namespace
}  // namespace velmora::wsclient
