#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmora::util {

// Where desktop-side events go (the page's listeners); its callers only ever emit.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is the event's payload, already serialised.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace velmora::util
