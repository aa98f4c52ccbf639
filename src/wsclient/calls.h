#pragma once

// The service's calls as the link sees them: it reads "call" frames and writes "result" frames;
// what a method does is the call handler's business.

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/asio.h"

namespace velmora::wsclient {

// A method's value: a generic JSON value, or the value's JSON text written where it was made (a
// long text or a record, written on the blocking pool and in one pass instead of on the link's
// thread), after room that the result frame's head takes over.
class CallValue {
 public:
  CallValue() = default;                                         // null
  CallValue(nlohmann::json value) : value_(std::move(value)) {}  // implicit, as the value itself

  // The bytes at the start of a written value's text that the frame's head takes over.
  static constexpr std::size_t kHeadRoom = 8;
  // A text to write a value's JSON into, with room for `reserve` bytes of it.
  static std::string start_written(std::size_t reserve);
  // The value that `text` (begun by start_written) holds.
  static CallValue written(std::string text);

  bool is_written() const { return written_; }
  // The generic value; a written one read back.
  nlohmann::json json() const;
  const nlohmann::json& generic() const { return value_; }
  // A written value's text, the room for the frame's head included.
  std::string& text() { return text_; }
  const std::string& text() const { return text_; }

  friend bool operator==(const CallValue& a, const nlohmann::json& b) { return a.json() == b; }

 private:
  nlohmann::json value_;
  std::string text_;
  bool written_ = false;
};

// A method's value, or its error text.
using CallOutcome = std::expected<CallValue, std::string>;

// One "call" frame: the call's id, the method's name and its arguments (null when it has none).
struct Call {
  std::string id;
  std::string method;
  nlohmann::json args;
};

// Where one call's result goes: a "result" frame on the connection the call came on, which the
// sink keeps open until the frame is sent. A frame that cannot be sent is logged as
// "runtime: failed to send result: …". Usable from any thread.
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  virtual void send_result(std::string_view id, CallOutcome outcome) = 0;
};

// Takes one call and returns at once, having started one detached task on `executor` (the
// session's strand) that answers through `results`, however long it outlives the session.
using CallHandler =
    std::function<void(asio::any_io_executor executor, Call call, std::shared_ptr<ResultSink> results)>;

// The "result" frame for a call: keys sorted, compact; a result too large to write answers
// "out of memory" instead.
std::string result_frame(std::string_view id, CallOutcome outcome);

}  // namespace velmora::wsclient
