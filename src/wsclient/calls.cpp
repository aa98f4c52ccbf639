#include "wsclient/calls.h"

#include "platform/memory.h"
#include "util/json_writer.h"
#include "util/memory_guard.h"

namespace velmora::wsclient {

using json = nlohmann::json;

namespace {

// Room for the frame around its value: a long text is then written once, without growing.
std::size_t frame_size_hint(std::string_view id, const CallOutcome& outcome) {
  const std::string* text =
      outcome ? (outcome->is_string() ? &outcome->get_ref<const std::string&>() : nullptr) : &outcome.error();
  const std::size_t value = text ? text->size() + text->size() / 16 : 0;
  return value + id.size() + 64;
}

std::string build(std::string_view id, const CallOutcome& outcome) {
  // The keys in their sorted order, the value written straight after its key.
  std::string frame;
  frame.reserve(frame_size_hint(id, outcome));
  platform::prefer_large_pages(frame.data(), frame.capacity());
  if (outcome) {
    frame += R"({"data":)";
    util::append_json_value(frame, *outcome);
  } else {
    frame += R"({"error":)";
    util::append_json_string(frame, outcome.error());
  }
  frame += R"(,"id":)";
  util::append_json_string(frame, id);
  frame += outcome ? R"(,"ok":true,"type":"result"})" : R"(,"ok":false,"type":"result"})";
  return frame;
}

}  // namespace

std::string result_frame(std::string_view id, CallOutcome outcome) {
  return util::unless_out_of_memory(
      [&] { return build(id, outcome); },
      [&] { return build(id, CallOutcome(std::unexpect, util::kOutOfMemory)); });
}

}  // namespace velmora::wsclient
