/*
 * Parses a logging spec into per-target level directives plus an optional message regex, installs
 * one process-wide logger, and writes each passing record as one line to stderr. A record first
 * meets a cheap global level check (g_max_level), then the installed filter's per-target check.
 * The logger is published once by compare-and-swap and never replaced or freed. While any
 * ScopedCapture lives, every record is also appended to one shared list under a mutex, whatever
 * the filter, and messages that are not valid UTF-8 are converted lossily before capture or
 * output.
 */
#include "util/logging.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>

#include "util/utf8.h"

namespace velmora::log {

// Held through a shared_ptr to const, so copies of a Filter share one compiled regex.
struct Filter::Regex {
  std::regex re;
};

namespace {

// Indexed by the Level value, so parse_level and level_name convert by position; kStyles in
// format_line follows the same order.
constexpr std::string_view kLevelNames[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Always yields at least one piece: "" gives one empty piece and "a,,b" gives "a", "", "b", so
// parts[0] below always exists.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

struct Logger {
  Filter filter;
  bool colour = false;
};

// g_max_level stays 0 (Off) until install, so before that the fast check drops every record unless
// a capture is running.
std::atomic<Logger*> g_logger{nullptr};
std::atomic<int> g_max_level{0};
std::atomic<int> g_captures{0};
std::mutex g_capture_mutex;
std::vector<Record> g_captured;

}  // namespace

std::optional<Level> parse_level(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
    const auto& n = kLevelNames[i];
    // Only the input is upper-cased (ASCII a-z), so "Warn" and "warn" both match "WARN"; "off"
    // parses to Level::Off.
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return a == (b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : b);
        }))
      return static_cast<Level>(i);
  }
  return std::nullopt;
}

std::string_view level_name(Level level) { return kLevelNames[static_cast<int>(level)]; }

Filter Filter::parse(std::string_view spec, std::vector<std::string>* errors) {
  Filter f;
  const auto error = [&](std::string text) {
    if (errors) errors->push_back(std::move(text));
  };
  // A later directive for the same target replaces the earlier one: "net=info,net=debug" keeps
  // Debug.
  const auto insert = [&](Directive d) {
    auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const Directive& x) { return x.target == d.target; });
    if (same != f.directives_.end())
      *same = std::move(d);
    else
      f.directives_.push_back(std::move(d));
  };

  const auto parts = split(spec, '/');
  if (parts.size() > 2) {
    error(fmt::format("invalid logging spec '{}' (too many '/'s)", spec));
  } else {
    // Example: "info,net=debug/timeout" gives {all, Info}, {"net", Debug} and the regex "timeout";
    // a bare word that is not a level names a target enabled at Trace.
    for (auto piece : split(parts[0], ',')) {
      const auto s = trim(piece);
      if (s.empty()) continue;
      const auto eq = split(s, '=');
      if (eq.size() == 1) {
        if (auto level = parse_level(eq[0]))
          insert({std::nullopt, *level});
        else
          insert({std::string(eq[0]), Level::Trace});
      } else if (eq.size() == 2) {
        const auto value = trim(eq[1]);
        if (value.empty()) {
          insert({std::string(eq[0]), Level::Trace});
        } else if (auto level = parse_level(value)) {
          insert({std::string(eq[0]), *level});
        } else {
          error(fmt::format("invalid logging spec '{}'", value));
        }
      } else {
        error(fmt::format("invalid logging spec '{}'", s));
      }
    }
    if (parts.size() == 2) {
      try {
        // regex_ is set only once compiling has succeeded, so a bad pattern leaves neither field
        // set.
        f.compiled_ = std::make_shared<Regex>(Regex{std::regex(std::string(parts[1]))});
        f.regex_ = std::string(parts[1]);
      } catch (const std::regex_error& e) {
        error(fmt::format("invalid regex filter - {}", e.what()));
      }
    }
  }

  // An empty or wholly invalid spec enables only errors, for every target.
  if (f.directives_.empty()) f.directives_.push_back({std::nullopt, Level::Error});
  // Untargeted directives count as length 0 and sort first; enabled() scans from the back, so the
  // longest matching prefix wins. With "info,net=debug", "net::io" at Debug passes through "net",
  // while "ui" at Debug falls back to Info and fails.
  std::stable_sort(f.directives_.begin(), f.directives_.end(), [](const Directive& a, const Directive& b) {
    return (a.target ? a.target->size() : 0) < (b.target ? b.target->size() : 0);
  });
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    // A plain byte-prefix test: "net" also matches "network".
    if (!it->target || target.starts_with(*it->target)) return level <= it->level;
  }
  // Reached only when the spec had targeted directives but no untargeted one.
  return false;
}

bool Filter::matches(Level level, std::string_view target, std::string_view message) const {
  if (!enabled(level, target)) return false;
  if (!compiled_) return true;
  // Searched anywhere in the message, only after the level check has passed.
  return std::regex_search(message.begin(), message.end(), compiled_->re);
}

Level Filter::max_level() const {
  Level max = Level::Off;
  for (const auto& d : directives_) max = std::max(max, d.level);
  return max;
}

WriteStyle parse_write_style(const char* value) {
  if (!value) return WriteStyle::Auto;
  std::string_view v(value);
  if (v == "always") return WriteStyle::Always;
  if (v == "never") return WriteStyle::Never;
  return WriteStyle::Auto;
}

bool install(Filter filter, WriteStyle style) {
  // Auto colours only when stderr is a terminal.
  const bool colour = style == WriteStyle::Always || (style == WriteStyle::Auto && isatty(STDERR_FILENO));
  auto* logger = new Logger{std::move(filter), colour};
  Logger* expected = nullptr;
  // The first install wins; a later filter is dropped and this returns false.
  if (!g_logger.compare_exchange_strong(expected, logger)) {
    delete logger;
    return false;
  }
  // Stored after the logger is published; until then the fast check still sees Off and drops
  // records.
  g_max_level.store(static_cast<int>(logger->filter.max_level()));
  return true;
}

Settings settings_from(const char* filter_value, const char* style_value,
                       std::vector<std::string>* warnings) {
  std::string_view spec = "info";
  // An unset or non-UTF-8 value falls back to "info".
  if (filter_value && util::is_valid_utf8(filter_value)) spec = filter_value;
  return Settings{Filter::parse(spec, warnings), parse_write_style(style_value)};
}

bool init_from_env() {
  std::vector<std::string> errors;
  Settings settings = settings_from(std::getenv(kFilterVariable), std::getenv(kStyleVariable), &errors);
  for (const auto& e : errors) {
    const std::string line = fmt::format("warning: {}, ignoring it\n", e);
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  return install(std::move(settings.filter), settings.style);
}

bool enabled(Level level, std::string_view target) {
  // Any running capture lets every record reach write(), whatever the filter.
  if (g_captures.load(std::memory_order_relaxed) > 0) return true;
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger && logger->filter.enabled(level, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message, bool colour,
                        long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // {:<5} pads the name to five columns, so "INFO" becomes "INFO " and columns line up.
  if (!colour) return fmt::format("[{} {:<5} {}] {}", stamp, level_name(level), target, message);
  static constexpr std::string_view kStyles[] = {"",         "\x1b[1m\x1b[31m", "\x1b[33m",
                                                 "\x1b[32m", "\x1b[34m",        "\x1b[36m"};
  return fmt::format("\x1b[2m[\x1b[0m{} {}{:<5}\x1b[0m {}\x1b[2m]\x1b[0m {}", stamp,
                     kStyles[static_cast<int>(level)], level_name(level), target, message);
}

void write(Level level, std::string_view target, std::string_view raw_message) {
  // A record may quote text from outside: the line is valid UTF-8 all the same.
  std::string lossy;
  if (!util::is_valid_utf8(raw_message)) lossy = util::to_utf8_lossy(raw_message);
  // lossy stays empty for a valid message, which is then used as it is.
  const std::string_view message = lossy.empty() ? raw_message : std::string_view(lossy);
  if (g_captures.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lock(g_capture_mutex);
    g_captured.push_back({level, std::string(target), std::string(message)});
  }
  Logger* logger = g_logger.load(std::memory_order_acquire);
  // The same two checks as enabled(), repeated because a capture can let records through that the
  // logger would drop.
  if (!logger || static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed) ||
      !logger->filter.matches(level, target, message))
    return;
  std::string line = format_line(level, target, message, logger->colour, std::time(nullptr));
  line += '\n';
  // One write per record; a missing stream is no error.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

ScopedCapture::ScopedCapture() {
  std::lock_guard lock(g_capture_mutex);
  // Construction and destruction both clear the one shared list, so overlapping captures share it
  // and each resets it.
  g_captured.clear();
  g_captures.fetch_add(1);
}

ScopedCapture::~ScopedCapture() {
  g_captures.fetch_sub(1);
  std::lock_guard lock(g_capture_mutex);
  g_captured.clear();
}

std::vector<Record> ScopedCapture::records() const {
  std::lock_guard lock(g_capture_mutex);
  // Returns a copy taken under the lock, so the caller never holds the lock while reading.
  return g_captured;
}

std::vector<std::string> ScopedCapture::lines() const {
  std::vector<std::string> out;
  for (const auto& r : records())
    out.push_back(fmt::format("{} {}: {}", level_name(r.level), r.target, r.message));
  return out;
}

}  // namespace velmora::log
