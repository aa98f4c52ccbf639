#pragma once

// The records that both the page and the service receive. Each record type describes its fields
// once, in their order, with a function beside the type:
//
//   template <class Field> void visit_fields(const FileStat& s, Field&& field) {
//     field("path", s.path);
//     ...
//   }
//
// and two writers read that description: the page's keeps the field order, the service's is a
// generic value whose objects sort their keys.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_writer.h"

namespace velmora::util {

// The page's form: one object, keys in field order.
template <class Record>
void write_record(JsonWriter& out, const Record& record) {
  out.begin_object();
  visit_fields(record, [&out](std::string_view key, const auto& value) { out.field(key, value); });
  out.end_object();
}

template <class Record>
void write_records(JsonWriter& out, std::span<const Record> records) {
  out.begin_array();
  for (const auto& record : records) write_record(out, record);
  out.end_array();
}

namespace detail {

// A float widened to 64 bits; null when not finite.
inline nlohmann::json field_value(float v) {
  return std::isfinite(v) ? nlohmann::json(static_cast<double>(v)) : nlohmann::json(nullptr);
}
template <class T>
nlohmann::json field_value(const T& v) {
  return nlohmann::json(v);
}
template <class T>
nlohmann::json field_value(const std::optional<T>& v) {
  return v ? field_value(*v) : nlohmann::json(nullptr);
}

}  // namespace detail

// The service's form: a generic value, keys sorted.
template <class Record>
nlohmann::json record_json(const Record& record) {
  nlohmann::json object = nlohmann::json::object();
  visit_fields(record, [&object](std::string_view key, const auto& value) {
    object[std::string(key)] = detail::field_value(value);
  });
  return object;
}

namespace detail {

// The positions of a record's fields in the order of their keys.
template <class Record>
const std::vector<std::size_t>& sorted_fields() {
  static const std::vector<std::size_t> order = [] {
    std::vector<std::string_view> keys;
    visit_fields(Record{}, [&keys](std::string_view key, const auto&) { keys.push_back(key); });
    std::vector<std::size_t> positions(keys.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    std::sort(positions.begin(), positions.end(),
              [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return positions;
  }();
  return order;
}

inline void append_field_value(std::string& out, const std::string& v) { append_json_string(out, v); }
template <class T>
void append_field_value(std::string& out, const T& v) {
  append_json_value(out, field_value(v));
}

}  // namespace detail

// The service's form written straight as text: the text of record_json's value.
template <class Record>
void append_record_json(std::string& out, const Record& record) {
  out += '{';
  bool first = true;
  for (const std::size_t wanted : detail::sorted_fields<Record>()) {
    std::size_t at = 0;
    visit_fields(record, [&](std::string_view key, const auto& value) {
      if (at++ != wanted) return;
      if (!first) out += ',';
      first = false;
      append_json_string(out, key);
      out += ':';
      detail::append_field_value(out, value);
    });
  }
  out += '}';
}

template <class Record>
nlohmann::json records_json(std::span<const Record> records) {
  nlohmann::json array = nlohmann::json::array();
  array.get_ref<nlohmann::json::array_t&>().reserve(records.size());
  for (const auto& record : records) array.push_back(record_json(record));
  return array;
}

}  // namespace velmora::util
