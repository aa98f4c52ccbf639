#pragma once

// The service's remote calls: one detached task per call, the method table, the "result" frame.

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "util/asio.h"
#include "wsclient/write_half.h"

namespace velmora::remote {

// A method's value, or its error text.
using Outcome = std::expected<nlohmann::json, std::string>;

// Runs the method named exactly `method` with `args`; "unknown method: …" for any other name.
boost::asio::awaitable<Outcome> run_method(std::string method, nlohmann::json args);

// The "result" frame for a call: keys sorted, compact.
std::string result_frame(std::string_view id, Outcome outcome);

// Runs the call and sends its result through its own share of the connection's write half.
boost::asio::awaitable<void> dispatch_call(std::string id, std::string method, nlohmann::json args,
                                           wsclient::SharedWriteHalf write_half);

// Starts dispatch_call as a detached task on `executor` and returns at once. The task may share
// its thread with the link: the methods leave every blocking step to the blocking pool.
void spawn_call(boost::asio::any_io_executor executor, std::string id, std::string method,
                nlohmann::json args, wsclient::SharedWriteHalf write_half);

}  // namespace velmora::remote
