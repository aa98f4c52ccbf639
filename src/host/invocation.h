#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::host {

// The arguments of a call from the page: normally a JSON object, or a raw byte body.
using RawBody = std::vector<std::uint8_t>;
using Payload = std::variant<nlohmann::json, RawBody>;

// A command's answer: the JSON text of its result, or its error text.
using Answer = std::expected<std::string, std::string>;

// The longest answer the page is handed: its script engine holds no longer string.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 30;
// The error that stands in for an answer of `size` bytes, longer than `limit`.
std::string answer_too_large(std::size_t size, std::size_t limit = kMaxAnswerBytes);
// The answer to a name that is neither a host facility nor a command: "Command {name} not found".
std::string command_not_found(std::string_view name);

// Answers the page exactly once; callable from any thread.
class Responder {
 public:
  using Fn = std::move_only_function<void(Answer)>;
  explicit Responder(Fn fn) : fn_(std::move(fn)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;

  void respond(Answer answer);
  void resolve(std::string json) { respond(std::move(json)); }
  void reject(std::string error) { respond(std::unexpected(std::move(error))); }
  bool answered() const { return !fn_; }

 private:
  Fn fn_;
};

struct Invocation {
  std::string name;
  Payload args;
  Responder responder;
  std::string window;  // label of the window the call came from
};

}  // namespace velmora::host
