// The JSON writers, fed texts of any bytes and numbers of any bits: the page's direct writer (its
// string escaping, numbers, the status record and the tool records) and the service's frames
// (result frames around the records' generic form). Every output is JSON that nlohmann reads
// back, is valid UTF-8, and gives back each value, texts with their ill-formed sequences replaced
// by U+FFFD as ICU replaces them; records keep their field order on the page's side.

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/fs/listing.h"
#include "commands/process/process_tools.h"
#include "commands/shell/exec.h"
#include "fuzz_check.h"
#include "fuzz_utf8.h"
#include "util/json_writer.h"
#include "util/logging.h"
#include "util/record.h"
#include "util/utf8.h"
#include "wsclient/calls.h"
#include "wsclient/runtime.h"

namespace {

namespace fuzz = velmora::fuzz;
namespace util = velmora::util;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// Reads the writer's output back; it must be valid UTF-8 and strict JSON.
template <class Json = ordered>
Json read_back(const std::string& text) {
  FUZZ_CHECK(fuzz::icu_valid(text));
  Json value = Json::parse(text, nullptr, false);
  FUZZ_CHECK(!value.is_discarded());
  return value;
}

template <class Json>
void expect_text(const Json& v, const std::string& sent) {
  FUZZ_CHECK(v.is_string());
  FUZZ_CHECK(v.template get<std::string>() == fuzz::icu_lossy(sent));
}

// A float as the page's writer gives it (`single`: the shortest text that reads back as the same
// 32-bit value) or as the service's (widened to 64 bits, exactly).
template <class Json>
void expect_float(const Json& v, float sent, bool single) {
  if (!std::isfinite(sent)) {
    FUZZ_CHECK(v.is_null());
    return;
  }
  FUZZ_CHECK(v.is_number());
  if (single)
    FUZZ_CHECK(static_cast<float>(v.template get<double>()) == sent);
  else
    FUZZ_CHECK(v.template get<double>() == static_cast<double>(sent));
}

template <class Json, class T>
void expect_optional(const Json& v, const std::optional<T>& sent) {
  if (!sent) {
    FUZZ_CHECK(v.is_null());
  } else if constexpr (std::is_same_v<T, std::string>) {
    expect_text(v, *sent);
  } else {
    FUZZ_CHECK(v.template get<T>() == *sent);
  }
}

// The page's record: its keys in field order, each value as sent.
template <class Json, class Record>
void expect_record(const Json& v, const Record& record, bool field_order) {
  FUZZ_CHECK(v.is_object());
  std::vector<std::string> keys;
  visit_fields(record, [&](std::string_view key, const auto& value) {
    keys.emplace_back(key);
    FUZZ_CHECK(v.contains(std::string(key)));
    const auto& got = v[std::string(key)];
    using T = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<T, std::string>) {
      expect_text(got, value);
    } else if constexpr (std::is_same_v<T, float>) {
      expect_float(got, value, field_order);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      FUZZ_CHECK(got.is_array() && got.size() == value.size());
      for (std::size_t i = 0; i < value.size(); ++i) expect_text(got[i], value[i]);
    } else if constexpr (std::is_same_v<T, bool>) {
      FUZZ_CHECK(got.is_boolean() && got.template get<bool>() == value);
    } else if constexpr (requires { value.has_value(); }) {
      expect_optional(got, value);
    } else {
      FUZZ_CHECK(got.template get<T>() == value);
    }
  });
  FUZZ_CHECK(v.size() == keys.size());
  if (field_order) {
    std::size_t i = 0;
    for (auto it = v.begin(); it != v.end(); ++it) FUZZ_CHECK(it.key() == keys[i++]);
  }
}

struct Input {
  explicit Input(FuzzedDataProvider& p) : provider(p) {}
  FuzzedDataProvider& provider;
  std::string text() { return provider.ConsumeRandomLengthString(64); }
  std::optional<std::string> maybe_text() {
    return provider.ConsumeBool() ? std::optional(text()) : std::nullopt;
  }
  template <class T>
  T number() {
    return provider.ConsumeIntegral<T>();
  }
  template <class T>
  std::optional<T> maybe_number() {
    return provider.ConsumeBool() ? std::optional(number<T>()) : std::nullopt;
  }
  float any_float() { return std::bit_cast<float>(provider.ConsumeIntegral<std::uint32_t>()); }
  bool flag() { return provider.ConsumeBool(); }
};

// A record of the given type with every field taken from the input.
velmora::shell::ExecResult exec_result(Input& in) {
  return {in.text(), in.text(), in.maybe_number<std::int32_t>(), in.flag()};
}
velmora::fs::FileStat file_stat(Input& in) {
  return {
      in.text(), in.flag(), in.flag(), in.flag(), in.number<std::uint64_t>(), in.maybe_number<std::int64_t>(),
      in.flag()};
}
velmora::fs::FileEntry file_entry(Input& in) {
  return {in.text(),
          in.text(),
          in.flag(),
          in.flag(),
          in.flag(),
          in.number<std::uint64_t>(),
          in.maybe_number<std::int64_t>()};
}
velmora::process::ProcessInfo process_info(Input& in) {
  velmora::process::ProcessInfo p;
  p.pid = in.number<std::uint32_t>();
  p.parent_pid = in.maybe_number<std::uint32_t>();
  p.name = in.text();
  for (int n = in.number<std::uint8_t>() % 4; n > 0; --n) p.cmd.push_back(in.text());
  p.status = in.text();
  p.cpu = in.any_float();
  p.mem_kb = in.number<std::uint64_t>();
  p.user = in.maybe_text();
  p.started_at = in.number<std::uint64_t>();
  return p;
}

// Both writers of one record: the page's, and the service's inside a result frame.
template <class Record>
void check_record(const Record& record, const std::string& id) {
  util::JsonWriter page;
  util::write_record(page, record);
  expect_record(read_back(page.take()), record, true);

  const std::string frame = velmora::wsclient::result_frame(id, util::record_json(record));
  const auto parsed = read_back(frame);
  expect_record(parsed["data"], record, false);
  expect_text(parsed["id"], id);
  FUZZ_CHECK(parsed["ok"] == true && parsed["type"] == "result");
  FUZZ_CHECK(parsed.size() == 4);

  // Written where it is made, the service's form frames to the same text.
  std::string text = velmora::wsclient::CallValue::start_written(0);
  util::append_record_json(text, record);
  FUZZ_CHECK(velmora::wsclient::result_frame(id, velmora::wsclient::CallValue::written(std::move(text))) ==
             frame);
}

void check_status(Input& in) {
  velmora::wsclient::RuntimeStatus s;
  s.state = static_cast<velmora::wsclient::RuntimeState>(in.number<std::uint8_t>() % 5);
  s.url = in.maybe_text();
  s.owner_key = in.maybe_text();
  s.email = in.maybe_text();
  s.message = in.maybe_text();
  s.last_activity_ms = in.maybe_number<std::int64_t>();
  s.reconnect_attempts = in.number<std::uint32_t>();
  const auto v = read_back(velmora::wsclient::status_json(s));
  const char* keys[] = {
      "state", "url", "owner_key", "email", "message", "last_activity_ms", "reconnect_attempts"};
  std::size_t i = 0;
  for (auto it = v.begin(); it != v.end(); ++it) FUZZ_CHECK(i < 7 && it.key() == keys[i++]);
  FUZZ_CHECK(i == 7);
  FUZZ_CHECK(v["state"] == std::string(velmora::wsclient::to_string(s.state)));
  expect_optional(v["url"], s.url);
  expect_optional(v["owner_key"], s.owner_key);
  expect_optional(v["email"], s.email);
  expect_optional(v["message"], s.message);
  expect_optional(v["last_activity_ms"], s.last_activity_ms);
  FUZZ_CHECK(v["reconnect_attempts"].get<std::uint32_t>() == s.reconnect_attempts);
}

// A direct writer's free-form object: keys of any bytes, every kind of value, nested raw JSON.
void check_writer(Input& in) {
  util::JsonWriter w;
  ordered expected = ordered::array();
  std::vector<std::optional<float>> floats;  // by place in `expected`: the floats, checked apart
  w.begin_array();
  for (int n = in.number<std::uint8_t>() % 8; n > 0; --n) {
    switch (in.number<std::uint8_t>() % 8) {
      case 0: {
        const std::string s = in.text();
        w.value(s);
        expected.push_back(fuzz::icu_lossy(s));
        break;
      }
      case 1: {
        const auto v = in.number<std::int64_t>();
        w.value(v);
        expected.push_back(v);
        break;
      }
      case 2: {
        const auto v = in.number<std::uint64_t>();
        w.value(v);
        expected.push_back(v);
        break;
      }
      case 3: {
        const float f = in.any_float();
        w.value(f);
        floats.resize(expected.size());
        floats.push_back(f);
        expected.push_back(nullptr);
        break;
      }
      case 4: {
        const double d = std::bit_cast<double>(in.number<std::uint64_t>());
        if (!std::isfinite(d)) break;
        std::string text;
        util::append_json_float(text, d, false);
        w.raw(text);
        expected.push_back(d);
        break;
      }
      case 5: {
        const std::string key = in.text();
        const std::string s = in.text();
        const bool b = in.flag();
        w.begin_object().field(key, s).field("n", b).end_object();
        // Read back as nlohmann reads a repeated key: the later value in the earlier place.
        ordered object = ordered::object();
        object[fuzz::icu_lossy(key)] = fuzz::icu_lossy(s);
        object["n"] = b;
        expected.push_back(std::move(object));
        break;
      }
      case 6: {
        std::vector<std::string> list;
        for (int k = in.number<std::uint8_t>() % 4; k > 0; --k) list.push_back(in.text());
        w.value(list);
        ordered array = ordered::array();
        for (const auto& s : list) array.push_back(fuzz::icu_lossy(s));
        expected.push_back(std::move(array));
        break;
      }
      default:
        w.null();
        expected.push_back(nullptr);
    }
  }
  w.end_array();
  auto got = read_back(w.take());
  FUZZ_CHECK(got.is_array() && got.size() == expected.size());
  floats.resize(expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (floats[i])
      expect_float(got[i], *floats[i], true);
    else
      FUZZ_CHECK(got[i] == expected[i]);
  }
}

void check_error_frame(Input& in) {
  const std::string id = in.text();
  const std::string error = in.text();
  const auto parsed =
      read_back(velmora::wsclient::result_frame(id, velmora::wsclient::CallOutcome(std::unexpect, error)));
  FUZZ_CHECK(parsed.size() == 4);
  expect_text(parsed["error"], error);
  expect_text(parsed["id"], id);
  FUZZ_CHECK(parsed["ok"] == false && parsed["type"] == "result");
  auto it = parsed.begin();
  for (const char* key : {"error", "id", "ok", "type"}) FUZZ_CHECK((it++).key() == key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::install(velmora::log::Filter::parse("off"), velmora::log::WriteStyle::Never);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  Input in(provider);
  switch (provider.ConsumeIntegralInRange(0, 7)) {
    case 0: {
      const std::string s = provider.ConsumeRemainingBytesAsString();
      const std::string literal = util::json_string(s);
      const auto v = read_back<json>(literal);
      expect_text(v, s);
      if (util::is_valid_utf8(s)) {
        // A checked text is escaped alike, with room made for it ahead or without.
        const std::string text = literal.substr(1, literal.size() - 2);
        std::string ahead, without;
        ahead.reserve(util::kMostJsonBytesPerByte * s.size());
        util::append_valid_json_text(ahead, s);
        util::append_valid_json_text(without, s);
        FUZZ_CHECK(ahead == text && without == text);
        FUZZ_CHECK(util::valid_json_string_size(s) == literal.size());
      }
      break;
    }
    case 1:
      check_writer(in);
      break;
    case 2:
      check_status(in);
      break;
    case 3:
      check_record(exec_result(in), in.text());
      break;
    case 4:
      check_record(file_stat(in), in.text());
      break;
    case 5:
      check_record(file_entry(in), in.text());
      break;
    case 6:
      check_record(process_info(in), in.text());
      break;
    default:
      check_error_frame(in);
  }
  return 0;
}
