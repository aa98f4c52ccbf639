#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/utf8.h"

namespace velmora::log {

// Level filters, least to most verbose; a record's level is never Off.
enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

// The log targets: the program's own, and the runtime link's beneath it.
inline constexpr std::string_view kProgramTarget = "velmora_desktop_lib";
inline constexpr std::string_view kWsclientTarget = "velmora_desktop_lib::wsclient";
inline constexpr const char* kFilterVariable = "VELMORA_LOG";
inline constexpr const char* kStyleVariable = "VELMORA_LOG_STYLE";

std::optional<Level> parse_level(std::string_view name);
std::string_view level_name(Level level);  // "ERROR", "WARN", ...

struct Directive {
  std::optional<std::string> target;
  Level level;
};

// A filter parsed from the text of VELMORA_LOG.
class Filter {
 public:
  // Invalid pieces are skipped; each adds one description to `errors`.
  static Filter parse(std::string_view spec, std::vector<std::string>* errors = nullptr);

  bool enabled(Level level, std::string_view target) const;
  bool matches(Level level, std::string_view target, std::string_view message) const;
  // The most verbose level among the directives.
  Level max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // sorted by target length, shortest first
  std::optional<std::string> regex_;
  struct Regex;
  std::shared_ptr<const Regex> compiled_;
};

enum class WriteStyle { Auto, Always, Never };
WriteStyle parse_write_style(const char* value);

// What the two variables ask for, given their values (null when unset): a filter that is unset
// or not UTF-8 means "info". Each invalid directive adds one description to `warnings`.
struct Settings {
  Filter filter;
  WriteStyle style = WriteStyle::Auto;
};
Settings settings_from(const char* filter_value, const char* style_value,
                       std::vector<std::string>* warnings = nullptr);

// Installs the process-wide logger from VELMORA_LOG and VELMORA_LOG_STYLE, printing a warning
// line per invalid directive. Returns false (silently) when a logger is installed already.
bool init_from_env();
bool install(Filter filter, WriteStyle style);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
// One formatted line without the line end: "[2026-12-16T07:25:05Z INFO  target] message".
std::string format_line(Level level, std::string_view target, std::string_view message, bool colour,
                        long long unix_seconds);

// The most of one text that goes into a log line: a frame or a reply from outside may be any
// length. The rest is left out, and its length said instead.
inline constexpr std::size_t kLogTextBytes = 1024;

// A text as a log line holds it: its first kLogTextBytes, without cutting a character, and then
// "… (N bytes left out)".
struct LogText {
  std::string_view text;
};

namespace detail {

template <class T>
decltype(auto) log_argument(const T& argument) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return LogText{std::string_view(argument)};
  else
    return (argument);
}

template <class... Args>
std::string format_record(fmt::string_view format, const Args&... args) {
  return fmt::vformat(format, fmt::make_format_args(args...));
}

}  // namespace detail

// Formats as fmt does, each text argument cut as LogText says.
template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target))
    write(level, target, detail::format_record(fmt::string_view(f), detail::log_argument(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Trace, target, f, std::forward<Args>(args)...);
}

// For tests: while alive, every record of every level is also kept here, whatever the filter.
struct Record {
  Level level;
  std::string target;
  std::string message;
};
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  std::vector<Record> records() const;
  // "LEVEL target: message" per record, for compact assertions.
  std::vector<std::string> lines() const;
};

}  // namespace velmora::log

template <>
struct fmt::formatter<velmora::log::LogText> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const velmora::log::LogText& t, Context& ctx) const {
    const std::size_t keep = velmora::util::utf8_cut(t.text, velmora::log::kLogTextBytes);
    auto out = fmt::formatter<std::string_view>::format(t.text.substr(0, keep), ctx);
    if (keep == t.text.size()) return out;
    return fmt::format_to(out, "\u2026 ({} bytes left out)", t.text.size() - keep);
  }
};
