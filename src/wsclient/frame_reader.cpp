#include "wsclient/frame_reader.h"

#include <simdjson.h>

#include <optional>

#include "wsclient/connection.h"

namespace velmora::wsclient {

using json = nlohmann::json;
namespace dom = simdjson::dom;

namespace {

static_assert(kTextMessagePadding >= simdjson::SIMDJSON_PADDING);

// Frames up to this size reuse one parser per thread; a larger one gets a parser of its own, so
// that the memory it needed comes back.
constexpr std::size_t kReusedParserBytes = 64 * 1024;

// Builds the generic value; false when it meets what only the generic reader can tell apart.
class Converter {
 public:
  explicit Converter(std::string_view text) : text_(text) {}

  bool convert(dom::element element, json& out) {
    switch (element.type()) {
      case dom::element_type::OBJECT: {
        out = json::object();
        auto& object = out.get_ref<json::object_t&>();
        for (dom::key_value_pair field : dom::object(element)) {
          json& member = object[std::string(field.key)];
          if (!convert(field.value, member)) return false;
        }
        return true;
      }
      case dom::element_type::ARRAY: {
        out = json::array();
        auto& array = out.get_ref<json::array_t&>();
        for (dom::element item : dom::array(element)) {
          array.emplace_back();
          if (!convert(item, array.back())) return false;
        }
        return true;
      }
      case dom::element_type::STRING:
        out = std::string(std::string_view(element));
        return true;
      case dom::element_type::INT64: {
        const std::int64_t v = std::int64_t(element);
        // The generic reader keeps non-negative integers unsigned, except "-0", which is signed.
        if (v == 0 && text_.find("-0") != std::string_view::npos) return false;
        if (v < 0)
          out = v;
        else
          out = static_cast<std::uint64_t>(v);
        return true;
      }
      case dom::element_type::UINT64:
        out = std::uint64_t(element);
        return true;
      case dom::element_type::DOUBLE:
        out = double(element);
        return true;
      case dom::element_type::BOOL:
        out = bool(element);
        return true;
      case dom::element_type::NULL_VALUE:
        out = nullptr;
        return true;
    }
    return false;
  }

 private:
  std::string_view text_;
};

std::string string_or_empty(const json& frame, const char* key) {
  auto it = frame.find(key);
  return it != frame.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The generic reader's way, for what the fast parser does not take or cannot tell apart.
std::expected<ServiceFrame, std::string> read_generically(const std::string& text) {
  if (auto deep = nesting_error(text)) return std::unexpected(std::move(*deep));
  json frame;
  try {
    frame = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  ServiceFrame out;
  if (!frame.is_object()) return out;
  out.type = string_or_empty(frame, "type");
  out.id = string_or_empty(frame, "id");
  out.method = string_or_empty(frame, "method");
  if (auto args = frame.find("args"); args != frame.end()) out.args = std::move(*args);
  return out;
}

std::optional<ServiceFrame> read_fast(dom::parser& parser, const std::string& text) {
  simdjson::simdjson_result<dom::element> parsed = text.capacity() >= text.size() + simdjson::SIMDJSON_PADDING
                                                       ? parser.parse(text.data(), text.size(), false)
                                                       : parser.parse(text.data(), text.size(), true);
  dom::element root;
  if (parsed.get(root) != simdjson::SUCCESS) return std::nullopt;
  ServiceFrame out;
  if (root.type() != dom::element_type::OBJECT) return out;
  // Of two equal keys the last one counts, as in the generic reader.
  std::optional<dom::element> type, id, method, args;
  for (dom::key_value_pair field : dom::object(root)) {
    if (field.key == "type")
      type = field.value;
    else if (field.key == "id")
      id = field.value;
    else if (field.key == "method")
      method = field.value;
    else if (field.key == "args")
      args = field.value;
  }
  const auto text_of = [](const std::optional<dom::element>& e) {
    return e && e->is_string() ? std::string(std::string_view(*e)) : std::string();
  };
  out.type = text_of(type);
  out.id = text_of(id);
  out.method = text_of(method);
  if (args && !Converter(text).convert(*args, out.args)) return std::nullopt;
  return out;
}

// A parser that refuses a text nested deeper than the bound as it meets it; the generic reader
// then refuses it too, before it builds anything.
dom::parser bounded_parser() {
  dom::parser parser;
  // Fails only when memory is short; the parse fails then too, and the generic reader, which
  // looks at the nesting first, takes the frame.
  [[maybe_unused]] const auto allocated =
      parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, kMaxNesting);
  return parser;
}

}  // namespace

std::optional<std::string> nesting_error(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting)
        return "nesting deeper than " + std::to_string(kMaxNesting) + " levels at byte " +
               std::to_string(i + 1);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

std::expected<ServiceFrame, std::string> read_service_frame(const std::string& text) {
  std::optional<ServiceFrame> fast;
  if (text.size() <= kReusedParserBytes) {
    thread_local dom::parser parser = bounded_parser();
    fast = read_fast(parser, text);
  } else {
    dom::parser parser = bounded_parser();
    fast = read_fast(parser, text);
  }
  if (fast) return std::move(*fast);
  return read_generically(text);
}

}  // namespace velmora::wsclient
