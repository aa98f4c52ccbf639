/*
 * Checks how handle_invoke routes a named command from the page to its handler and how argument
 * decoding failures reach the page. Each call goes through invoke(), which wraps a promise in a
 * Responder so that the test reads the answer as a future. Decode errors are compared word for
 * word against a table. Further tests cover bytes payloads, optional arguments, exact name
 * matching, commands that answer before returning, answers that do not wait on one another, and
 * the abort when a Responder answers twice.
 */
#include "commands/page/registry.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "support/fake_app.h"

namespace velmora::page {
namespace {

using json = nlohmann::json;

// Pairs the future of the command's answer with whether handle_invoke knew the name; for unknown
// names the tests read only `handled`, never the future.
struct Call {
  std::future<host::Answer> answer;
  bool handled;
};

// The promise is held by a shared_ptr captured in the Responder's lambda, so it stays alive for as
// long as the responder may be called, even after invoke() has returned.
Call invoke(testing::FakeApp& app, std::string name, host::Payload args) {
  auto promise = std::make_shared<std::promise<host::Answer>>();
  Call call{promise->get_future(), false};
  host::Invocation inv{std::move(name), std::move(args),
                       host::Responder([promise](host::Answer a) { promise->set_value(std::move(a)); }),
                       "main"};
  // handle_invoke only says whether the name was known; the answer may arrive later through the
  // responder, which is why it is read from the future.
  call.handled = handle_invoke(inv, app);
  return call;
}

// One payload that must fail to decode: the command name, its arguments as JSON text, and the
// exact error text the page must receive.
struct DecodeCase {
  const char* command;
  const char* args;
  const char* error;
};

// Each message names the first argument that fails, then the decoder's own wording. An array
// payload fails like an empty object, 1e3 is a float and not the integer 1000, 70000 is above the
// u16 maximum of 65535, 4294967296 is one past the u32 maximum, and keys match case-sensitively
// ("Name" is not "name").
const DecodeCase kDecodeErrors[] = {
    {"fs_read_text", "{}",
     "invalid args `path` for command `fs_read_text`: command fs_read_text missing required key path"},
    {"fs_read_text", R"({"path":5})",
     "invalid args `path` for command `fs_read_text`: invalid type: integer `5`, expected a string"},
    {"fs_read_text", R"({"path":null})",
     "invalid args `path` for command `fs_read_text`: invalid type: null, expected a string"},
    {"fs_read_text", R"({"path":{"a":1}})",
     "invalid args `path` for command `fs_read_text`: invalid type: map, expected a string"},
    {"fs_read_text", "[]",
     "invalid args `path` for command `fs_read_text`: command fs_read_text missing required key path"},
    {"fs_mkdir", R"({"path":"/tmp/never-made"})",
     "invalid args `recursive` for command `fs_mkdir`: command fs_mkdir missing required key recursive"},
    {"fs_mkdir", R"({"path":"x","recursive":"yes"})",
     "invalid args `recursive` for command `fs_mkdir`: invalid type: string \"yes\", expected a boolean"},
    {"fs_write_text", "{}",
     "invalid args `path` for command `fs_write_text`: command fs_write_text missing required key path"},
    {"fs_write_bytes", R"({"path":"x","data":[1,256]})",
     "invalid args `data` for command `fs_write_bytes`: invalid value: integer `256`, expected u8"},
    {"fs_write_bytes", R"({"path":"x","data":"abc"})",
     "invalid args `data` for command `fs_write_bytes`: invalid type: string \"abc\", expected a sequence"},
    {"pty_resize", R"({"id":"a","cols":70000,"rows":1})",
     "invalid args `cols` for command `pty_resize`: invalid value: integer `70000`, expected u16"},
    {"pty_spawn", R"({"id":"a","env":{"A":"b"},"cols":1,"rows":1})",
     "invalid args `env` for command `pty_spawn`: invalid type: map, expected a sequence"},
    {"pty_spawn", R"({"id":"a","env":[["a","b","c"]],"cols":1,"rows":1})",
     "invalid args `env` for command `pty_spawn`: invalid length 3, expected fewer elements in array"},
    {"pty_spawn", R"({"id":"a","env":[["a"]],"cols":1,"rows":1})",
     "invalid args `env` for command `pty_spawn`: invalid length 1, expected a tuple of size 2"},
    {"pty_spawn", R"({"id":"a","env":[[1,"b","c"]],"cols":1,"rows":1})",
     "invalid args `env` for command `pty_spawn`: invalid type: integer `1`, expected a string"},
    {"pty_spawn", R"({"id":"a","env":["AB"],"cols":1,"rows":1})",
     "invalid args `env` for command `pty_spawn`: invalid type: string \"AB\", expected a tuple of size 2"},
    {"pty_spawn", R"({"id":"a","shell":5,"cols":1,"rows":1})",
     "invalid args `shell` for command `pty_spawn`: invalid type: integer `5`, expected a string"},
    {"pty_spawn", R"({"id":"a","cols":true,"rows":1})",
     "invalid args `cols` for command `pty_spawn`: invalid type: boolean `true`, expected u16"},
    {"pty_spawn", R"({"id":"a","cols":80})",
     "invalid args `rows` for command `pty_spawn`: command pty_spawn missing required key rows"},
    {"pty_write", R"({"id":"a","data":[1]})",
     "invalid args `data` for command `pty_write`: invalid type: sequence, expected a string"},
    {"process_kill", R"({"pid":"12"})",
     "invalid args `pid` for command `process_kill`: invalid type: string \"12\", expected u32"},
    {"process_kill", R"({"pid":-1})",
     "invalid args `pid` for command `process_kill`: invalid value: integer `-1`, expected u32"},
    {"process_kill", R"({"pid":1.5})",
     "invalid args `pid` for command `process_kill`: invalid type: floating point `1.5`, expected u32"},
    {"process_kill", R"({"pid":1e3})",
     "invalid args `pid` for command `process_kill`: invalid type: floating point `1000.0`, expected u32"},
    {"process_kill", R"({"pid":4294967296})",
     "invalid args `pid` for command `process_kill`: invalid value: integer `4294967296`, expected u32"},
    {"process_kill", R"({"pid":1,"force":"no"})",
     "invalid args `force` for command `process_kill`: invalid type: string \"no\", expected a boolean"},
    {"shell_exec", R"({"cmd":"x","args":"y"})",
     "invalid args `args` for command `shell_exec`: invalid type: string \"y\", expected a sequence"},
    {"shell_exec", R"({"cmd":"x","args":[],"timeoutMs":-5})",
     "invalid args `timeoutMs` for command `shell_exec`: invalid value: integer `-5`, expected u64"},
    {"shell_exec", R"({"cmd":"x","args":["a\"b\n"],"cwd":7})",
     "invalid args `cwd` for command `shell_exec`: invalid type: integer `7`, expected a string"},
    {"shell_which", R"({"Name":"ls"})",
     "invalid args `name` for command `shell_which`: command shell_which missing required key name"},
    {"runtime_set_token", R"({"token":false})",
     "invalid args `token` for command `runtime_set_token`: invalid type: boolean `false`, expected a "
     "string"},
};

// Every table name is a known command, so each must be handled and answered with an error equal to
// the table's text; SCOPED_TRACE names the case that failed.
TEST(CommandRegistry, DecodingErrorsReachThePageAsTheyAre) {
  testing::FakeApp app;
  for (const auto& c : kDecodeErrors) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto call = invoke(app, c.command, json::parse(c.args));
    ASSERT_TRUE(call.handled);
    auto answer = call.answer.get();
    // When decoding unexpectedly succeeds, the value the command returned is printed.
    ASSERT_FALSE(answer.has_value()) << *answer;
    EXPECT_EQ(answer.error(), c.error);
  }
}

// A RawBody carries bytes rather than keyed JSON, so the first required key, path, is the one
// reported as failing.
TEST(CommandRegistry, RawBodyFailsTheFirstKeyedArgument) {
  testing::FakeApp app;
  auto call = invoke(app, "fs_read_text", host::RawBody{1, 2, 3});
  ASSERT_TRUE(call.handled);
  EXPECT_EQ(call.answer.get().error(),
            "invalid args `path` for command `fs_read_text`: command fs_read_text expected a value "
            "for key path but the IPC call used a bytes payload");
}

// For an Optional, null counts the same as a missing key, whereas for a required key null is a
// type error (see the table). "timeout_ms" is a different key from "timeoutMs", so its 5 is not
// picked up.
TEST(CommandRegistry, OptionalArgumentsAbsentOrNullAreNone) {
  const host::Payload payload = json::parse(R"({"timeoutMs":null,"timeout_ms":5,"force":null})");
  const Args args("shell_exec", payload);
  auto decoded = decode(args, Optional<std::uint64_t>{"timeoutMs"}, Optional<bool>{"force"},
                        Optional<std::string>{"cwd"});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<0>(*decoded), std::nullopt);
  EXPECT_EQ(std::get<1>(*decoded), std::nullopt);
  EXPECT_EQ(std::get<2>(*decoded), std::nullopt);

  // 18446744073709551615 is the largest u64 and must decode without loss. The env list repeats the
  // name A, and both pairs are kept rather than merged.
  const host::Payload given =
      json::parse(R"({"timeoutMs":18446744073709551615,"env":[["A","1"],["A","2"]]})");
  auto full = decode(Args("shell_exec", given), Optional<std::uint64_t>{"timeoutMs"},
                     Optional<std::vector<NamePair>>{"env"});
  ASSERT_TRUE(full);
  EXPECT_EQ(std::get<0>(*full), 18446744073709551615ull);
  EXPECT_EQ(std::get<1>(*full)->size(), 2u);
}

// 80 decodes to cols, but -1 for rows fails with the u16 range message instead of wrapping.
TEST(CommandRegistry, SignedAndUnsignedIntegersDecodeAlike) {
  const host::Payload payload = json{{"cols", 80}, {"rows", -1}};
  const Args args("pty_resize", payload);
  EXPECT_EQ(args.required<std::uint16_t>("cols"), std::uint16_t{80});
  EXPECT_EQ(args.required<std::uint16_t>("rows").error(),
            "invalid args `rows` for command `pty_resize`: invalid value: integer `-1`, expected u16");
}

TEST(CommandRegistry, NamesMatchExactly) {
  testing::FakeApp app;
  // Letter case, surrounding spaces, a prefix, an extension and the empty name all go unhandled,
  // so command lookup compares the whole string exactly.
  for (const char* name : {"FS_LIST", "fs_list ", " fs_list", "fs_lis", "fs_list_all", ""}) {
    auto call = invoke(app, name, json::object());
    EXPECT_FALSE(call.handled) << name;
  }
  EXPECT_EQ(host::command_not_found("FS_LIST"), "Command FS_LIST not found");
  // The registry holds exactly 26 commands, so adding or removing one means changing this count.
  EXPECT_EQ(command_registry().size(), 26u);
}

TEST(CommandRegistry, AtOnceCommandAnswersBeforeReturning) {
  testing::FakeApp app;
  auto call = invoke(app, "runtime_has_token", json::object());
  ASSERT_TRUE(call.handled);
  // runtime_has_token answers synchronously: its future is ready with no wait as soon as
  // handle_invoke returns.
  EXPECT_EQ(call.answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

// A task whose answer is held up does not hold up another task.
TEST(CommandRegistry, TasksAnswerIndependently) {
  // Both calls send fs_read_text without a path, so each answers with a decode error. If
  // handle_invoke called the slow responder on this thread, release.wait() would deadlock here,
  // and if answers were delivered in order, the fast answer would not be ready within 10 s.
  testing::FakeApp app;
  std::latch release(1);
  std::promise<host::Answer> first, second;
  host::Invocation slow{"fs_read_text", json::object(), host::Responder([&](host::Answer a) {
                          release.wait();
                          first.set_value(std::move(a));
                        }),
                        "main"};
  host::Invocation fast{"fs_read_text", json::object(),
                        host::Responder([&](host::Answer a) { second.set_value(std::move(a)); }), "main"};
  ASSERT_TRUE(handle_invoke(slow, app));
  ASSERT_TRUE(handle_invoke(fast, app));
  auto second_future = second.get_future();
  EXPECT_EQ(second_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The latch is released before the test ends. Reading first's future waits until the slow
  // responder has finished, so the by-reference captures of the latch and promises stay valid
  // while it runs.
  release.count_down();
  EXPECT_FALSE(first.get_future().get().has_value());
}

TEST(CommandRegistryDeathTest, AnsweringTwiceIsABrokenInvariant) {
  host::Responder responder([](host::Answer) {});
  // Resolving with JSON text marks the responder as answered. A second resolve must abort with a
  // message containing "answered twice".
  responder.resolve("null");
  EXPECT_TRUE(responder.answered());
  EXPECT_DEATH(responder.resolve("null"), "answered twice");
}

}  // namespace
}  // namespace velmora::page
