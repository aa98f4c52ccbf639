#include <gtest/gtest.h>

#include "commands/pty/pty_commands.h"

namespace velmora::pty {
namespace {

const std::string R = "\xEF\xBF\xBD";

TEST(PtyPayload, EachChunkIsDecodedByItself) {
  const struct {
    std::string bytes, payload;
  } cases[] = {
      // The two bytes of "é" in two reads: one replacement character on each side.
      {"caf\xC3", R"({"id":"s","chunk":"caf)" + R + R"("})"},
      {"\xA9!", R"({"id":"s","chunk":")" + R + R"(!"})"},
      {"caf\xC3\xA9", R"({"id":"s","chunk":"café"})"},
      {"\xE2\x82", R"({"id":"s","chunk":")" + R + R"("})"},
      {"$ ls\r\n\x1b[0m\"\\", R"({"id":"s","chunk":"$ ls\r\n\u001b[0m\"\\"})"},
      {"", R"({"id":"s","chunk":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(pty_data_payload("s", c.bytes), c.payload);
  EXPECT_EQ(pty_data_payload("a\"b", "x"), R"({"id":"a\"b","chunk":"x"})");
}

TEST(PtyPayload, ExitCodeIsNullWhenUnknown) {
  EXPECT_EQ((PtyExitPayload{"s", 0}.json()), R"({"id":"s","code":0})");
  EXPECT_EQ((PtyExitPayload{"s", 255}.json()), R"({"id":"s","code":255})");
  EXPECT_EQ((PtyExitPayload{"s", std::nullopt}.json()), R"({"id":"s","code":null})");
}

}  // namespace
}  // namespace velmora::pty
