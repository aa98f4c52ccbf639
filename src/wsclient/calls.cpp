#include "wsclient/calls.h"

#include "util/memory_guard.h"

namespace velmora::wsclient {

using json = nlohmann::json;

std::string result_frame(std::string_view id, CallOutcome outcome) {
  // Written around the value's own dump, in the sorted key order, without an object tree per frame.
  const auto dump = [](const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  const auto build = [&](CallOutcome o) {
    std::string frame = o ? R"({"data":)" + dump(*o) : R"({"error":)" + dump(json(std::move(o.error())));
    frame += R"(,"id":)";
    frame += dump(json(id));
    frame += o ? R"(,"ok":true,"type":"result"})" : R"(,"ok":false,"type":"result"})";
    return frame;
  };
  return util::unless_out_of_memory([&] { return build(std::move(outcome)); },
                                    [&] { return build(CallOutcome(std::unexpect, util::kOutOfMemory)); });
}

}  // namespace velmora::wsclient
