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

#include <cmath>
#include <optional>
#include <span>
#include <string_view>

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

template <class Record>
nlohmann::json records_json(std::span<const Record> records) {
  nlohmann::json array = nlohmann::json::array();
  array.get_ref<nlohmann::json::array_t&>().reserve(records.size());
  for (const auto& record : records) array.push_back(record_json(record));
  return array;
}

}  // namespace velmora::util
