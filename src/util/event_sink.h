#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::util {

// Where desktop-side events go (the page's listeners); its callers only ever emit.
class EventSink {
 public:
  // Runs exactly once, on any thread: when the receivers have taken the event, or when it is
  // clear that nobody will.
  using Taken = std::move_only_function<void()>;

  virtual ~EventSink() = default;
  // `payload_json` is the event's payload, already serialised.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;
  // As emit, for a source that must not run ahead of its receivers. Where the receivers are
  // reached at once, the event is taken when emit returns.
  virtual std::expected<void, std::string> emit_tracked(std::string_view event, std::string payload_json,
                                                        Taken taken) {
    auto emitted = emit(event, std::move(payload_json));
    taken();
    return emitted;
  }
};

}  // namespace velmora::util
