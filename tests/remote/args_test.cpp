#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "commands/remote/args.h"
#include "commands/remote/methods.h"
#include "support/sync.h"

namespace velmora::testing {
namespace {

using nlohmann::json;
using namespace velmora::remote;

TEST(RemoteArgsTest, RequiredStringsAreStringsOnly) {
  const json parsed = json::parse(R"({"path":"/tmp","empty":"","num":5,"nul":null,"arr":["x"]})");
  // Reading copies the string; taking moves it out and leaves the other members as they were.
  for (const bool take : {false, true}) {
    json args = parsed;
    auto read = [&](json& from, const char* key) {
      return take ? take_str_arg(from, key) : required_str_arg(from, key);
    };
    EXPECT_EQ(read(args, "path"), "/tmp");
    EXPECT_EQ(read(args, "empty"), "");
    for (const char* key : {"num", "nul", "arr", "missing"})
      EXPECT_EQ(read(args, key).error(), std::string("missing or non-string arg `") + key + "`");
    for (const char* other : {"null", "[\"path\"]", "\"path\"", "7"}) {
      json odd = json::parse(other);
      EXPECT_EQ(read(odd, "path").error(), "missing or non-string arg `path`") << other;
    }
    EXPECT_EQ(args["path"], take ? "" : "/tmp");
    EXPECT_EQ(args["num"], 5);
  }
}

TEST(RemoteArgsTest, ListsKeepTheirUsableElements) {
  EXPECT_EQ(string_list_arg(json::parse(R"j(["/c", 1, "dir", null, ["x"], ""])j")),
            (std::vector<std::string>{"/c", "dir", ""}));
  EXPECT_TRUE(string_list_arg(json::parse(R"("not a list")")).empty());
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(env_pairs_arg(json::parse(R"([["A","1"], ["B"], ["C","2","x"], "D", [1,"E"], ["F",2], []])")),
            (Pairs{{"A", "1"}, {"C", "2"}}));
  EXPECT_TRUE(env_pairs_arg(json::parse("{}")).empty());
}

TEST(RemoteArgsTest, NumbersMustBeWrittenAsNonNegativeIntegers) {
  struct Case {
    const char* args;
    std::optional<std::uint64_t> timeout;
    std::expected<std::uint32_t, std::string> pid;
  };
  const auto none = std::unexpected(std::string("missing pid"));
  const Case cases[] = {
      {R"({"timeoutMs":500,"pid":12})", 500, 12u},
      {R"({"timeout_ms":500,"pid":0})", 500, 0u},
      {R"({"timeoutMs":null,"timeout_ms":500})", std::nullopt, none},
      {R"({"timeoutMs":"500","timeout_ms":500,"pid":"12"})", std::nullopt, none},
      {R"({"timeoutMs":-1,"pid":-1})", std::nullopt, none},
      {R"({"timeoutMs":12.5,"pid":12.5})", std::nullopt, none},
      {R"({"timeoutMs":1e3,"pid":1e3})", std::nullopt, none},
      {R"({"timeoutMs":2.0,"pid":2.0})", std::nullopt, none},
      {R"({"timeoutMs":18446744073709551615,"pid":4294967297})", 18446744073709551615ull, 1u},
      {R"({"timeoutMs":18446744073709551616,"pid":18446744073709551616})", std::nullopt, none},
      {R"({"pid":-0})", std::nullopt, 0u},
      {R"([500])", std::nullopt, none},
      {R"(null)", std::nullopt, none},
  };
  for (const auto& c : cases) {
    const json args = json::parse(c.args);
    EXPECT_EQ(timeout_arg(args), c.timeout) << c.args;
    EXPECT_EQ(pid_arg(args), c.pid) << c.args;
  }
}

TEST(RemoteArgsTest, OptionalFlagsAndTexts) {
  const json args = json::parse(R"({"recursive":false,"force":"yes","cwd":"/tmp","env":5})");
  EXPECT_EQ(bool_arg(args, "recursive"), false);
  EXPECT_EQ(bool_arg(args, "force"), std::nullopt);
  EXPECT_EQ(bool_arg(args, "missing"), std::nullopt);
  EXPECT_EQ(str_arg(args, "cwd"), "/tmp");
  EXPECT_EQ(str_arg(args, "env"), std::nullopt);
  EXPECT_EQ(bool_arg(json::parse("[true]"), "recursive"), std::nullopt);
}

TEST(MethodTable, PingUnknownAndPageOnlyMethods) {
  EXPECT_EQ(run_sync(run_method("ping", json::parse(R"({"x":1})"))), json("pong"));
  EXPECT_EQ(run_sync(run_method("ping", json())), json("pong"));
  for (const char* name : {"", "Ping", "pty_spawn", "pty_write", "pty_resize", "pty_kill", "pty_list",
                           "fs_write_bytes", "runtime_get_status", "runtime_set_token", "runtime_clear_token",
                           "runtime_reconnect", "runtime_has_token", "runtime_login", "fs_list "})
    EXPECT_EQ(run_sync(run_method(name, json::object())).error(), std::string("unknown method: ") + name);
}

}  // namespace
}  // namespace velmora::testing
