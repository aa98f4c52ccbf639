#include "wsclient/calls.h"

#include <optional>

#include "platform/memory.h"
#include "util/json_writer.h"
#include "util/memory_guard.h"

namespace velmora::wsclient {

using json = nlohmann::json;

namespace {

// The frame's head, which a written value's text leaves room for.
constexpr std::string_view kDataHead = R"({"data":)";
static_assert(kDataHead.size() == CallValue::kHeadRoom);

// Room for the frame around its value: a long text is then written once, without growing.
std::size_t frame_size_hint(std::string_view id, const CallOutcome& outcome) {
  const std::string* text = nullptr;
  if (!outcome)
    text = &outcome.error();
  else if (outcome->generic().is_string())
    text = &outcome->generic().get_ref<const std::string&>();
  const std::size_t value = text ? text->size() + text->size() / 16 : 0;
  return value + id.size() + 64;
}

void append_tail(std::string& frame, std::string_view id, bool ok) {
  frame += R"(,"id":)";
  util::append_json_string(frame, id);
  frame += ok ? R"(,"ok":true,"type":"result"})" : R"(,"ok":false,"type":"result"})";
}

std::string build(std::string_view id, const CallOutcome& outcome) {
  // The keys in their sorted order, the value written straight after its key.
  std::string frame;
  frame.reserve(frame_size_hint(id, outcome));
  platform::prefer_large_pages(frame.data(), frame.capacity());
  if (outcome) {
    frame += kDataHead;
    if (outcome->is_written())
      frame.append(outcome->text(), kDataHead.size());
    else
      util::append_json_value(frame, outcome->generic());
  } else {
    frame += R"({"error":)";
    util::append_json_string(frame, outcome.error());
  }
  append_tail(frame, id, outcome.has_value());
  return frame;
}

}  // namespace

std::string CallValue::start_written(std::size_t reserve) {
  std::string text;
  text.reserve(kDataHead.size() + reserve + 64);
  platform::prefer_large_pages(text.data(), text.capacity());
  text.append(kDataHead.size(), ' ');
  return text;
}

CallValue CallValue::written(std::string text) {
  CallValue value;
  value.text_ = std::move(text);
  value.written_ = true;
  return value;
}

nlohmann::json CallValue::json() const {
  if (!written_) return value_;
  return nlohmann::json::parse(std::string_view(text_).substr(kDataHead.size()));
}

std::string result_frame(std::string_view id, CallOutcome outcome) {
  // A written value becomes the frame itself: its head's room is filled and the rest appended.
  if (outcome && outcome->is_written()) {
    std::string& text = outcome->text();
    auto framed = util::unless_out_of_memory(
        [&]() -> std::optional<std::string> {
          text.replace(0, kDataHead.size(), kDataHead);
          append_tail(text, id, true);
          return std::move(text);
        },
        [] { return std::optional<std::string>(); });
    if (framed) return std::move(*framed);
    outcome = CallOutcome(std::unexpect, util::kOutOfMemory);
  }
  return util::unless_out_of_memory(
      [&] { return build(id, outcome); },
      [&] { return build(id, CallOutcome(std::unexpect, util::kOutOfMemory)); });
}

}  // namespace velmora::wsclient
