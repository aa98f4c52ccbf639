/*
 * Checks the JSON text of the terminal event payloads. The data payload writes the id, then the
 * chunk with quotes, backslashes and control bytes escaped. The exit payload writes null when no
 * code is known.
 */
#include <gtest/gtest.h>

#include "commands/pty/pty_commands.h"

namespace velmora::pty {
namespace {

TEST(PtyPayload, DataIsTheIdThenTheChunkEscaped) {
  EXPECT_EQ((PtyDataPayload{"s", "$ ls\r\n\x1b[0m\"\\"}.json()),
            R"({"id":"s","chunk":"$ ls\r\n\u001b[0m\"\\"})");
  EXPECT_EQ((PtyDataPayload{"s", ""}.json()), R"({"id":"s","chunk":""})");
  EXPECT_EQ((PtyDataPayload{"a\"b", "x"}.json()), R"({"id":"a\"b","chunk":"x"})");
}

TEST(PtyPayload, ExitCodeIsNullWhenUnknown) {
  EXPECT_EQ((PtyExitPayload{"s", 0}.json()), R"({"id":"s","code":0})");
  EXPECT_EQ((PtyExitPayload{"s", 255}.json()), R"({"id":"s","code":255})");
  EXPECT_EQ((PtyExitPayload{"s", std::nullopt}.json()), R"({"id":"s","code":null})");
}

}  // namespace
}  // namespace velmora::pty
