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

// A method's value, or its error text.
using CallOutcome = std::expected<nlohmann::json, std::string>;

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
