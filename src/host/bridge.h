#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.h"
#include "host/app.h"
#include "util/event_sink.h"

namespace velmora::host {

// The label of the one window whose page may call the host.
inline constexpr std::string_view kMainWindow = "main";

// One call posted by the page's bridge object: {"doc", "id", "cmd", "args"}. `doc` is a random
// number per document, so answers meant for a page that has gone are never taken by the next.
struct PageCall {
  std::uint32_t doc = 0;
  std::uint64_t id = 0;
  std::string cmd;
  nlohmann::json args;
};
std::expected<PageCall, std::string> parse_page_call(std::string_view text);

// Whether opener.open may hand `address` to the system's handler: the default scope
// ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ with Unicode word characters.
bool in_opener_scope(std::string_view address);

// Answers and events for the page, delivered in the order they were queued by one script per
// batch. Thread-safe.
class PageOutbox {
 public:
  struct Listener {
    std::uint32_t doc;
    std::uint64_t event_id;
    std::uint64_t handler;  // the page's callback id
  };
  // One script function for the page and the texts it names as its arguments t0, t1, ….
  struct Call {
    std::string script;
    std::vector<std::string> texts;
  };
  // What one delivery carries: the calls that hand the page the leading parts of its longest
  // texts, then the call that delivers everything, and the receipts of the tracked events in it,
  // to be run once the page has taken them.
  struct Batch {
    std::vector<Call> parts;
    std::string script;
    std::vector<std::string> texts;
    std::vector<util::EventSink::Taken> taken;
  };
  // Texts from this length on travel beside the script rather than as literals in it, where the
  // page would have to parse them as script source first: a listing of 100,000 entries takes
  // seconds that way.
  static constexpr std::size_t kArgumentBytes = 16 * 1024;
  // A text longer than this goes in parts of about this size, each a call of its own: the page
  // takes in one part while the next is handed over, instead of waiting for the whole.
  static constexpr std::size_t kPartBytes = 1024 * 1024;
  // Called once per batch, from the thread that queues its first item.
  explicit PageOutbox(std::function<void()> schedule_flush, std::size_t max_answer = kMaxAnswerBytes)
      : schedule_(std::move(schedule_flush)), max_answer_(max_answer) {}

  // An answer longer than the page can take becomes the error answer_too_large.
  void answer(std::uint32_t doc, std::uint64_t id, Answer answer);
  // An event without listeners is taken at once: nobody will ever receive it.
  void event(std::string_view name, std::string_view payload_json, std::span<const Listener> listeners,
             util::EventSink::Taken taken = {});
  // Everything queued so far; an empty script when nothing is.
  Batch take();

 private:
  // One item: its head, its text (as a literal or as an argument) and its tail.
  void push(std::string_view head, std::string text, std::string_view tail,
            util::EventSink::Taken taken = {});

  std::function<void()> schedule_;
  const std::size_t max_answer_;
  std::mutex mutex_;
  std::string items_;
  std::vector<std::string> texts_;
  std::vector<util::EventSink::Taken> taken_;
  std::atomic<std::uint64_t> next_parts_ = 0;
};

// The page's event listeners (event.listen / event.unlisten). Thread-safe.
class EventListeners {
 public:
  std::uint64_t listen(std::string event, std::uint32_t doc, std::uint64_t handler);
  void unlisten(std::string_view event, std::uint64_t event_id);
  std::vector<PageOutbox::Listener> matching(std::string_view event) const;
  // A new document replaces the page: its listeners are gone.
  void clear();

 private:
  struct Entry {
    std::string event;
    PageOutbox::Listener listener;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t next_id_ = 0;
};

// What the registered plug-ins offer, carried out by the window's side on the main thread.
struct Facilities {
  std::function<void(const std::string& message)> show_message;  // dialog plug-in; empty without it
  std::function<std::expected<void, std::string>(const std::string& address)> open_address;  // opener
};

// Routes the page's calls: host facilities ("group.command") against the grants, everything
// else to the application's command handler.
class Bridge {
 public:
  Bridge(const context::CommandGrants& grants, Facilities facilities, InvokeHandler handler, AppHandle& app,
         PageOutbox& outbox, EventListeners& listeners)
      : grants_(grants),
        facilities_(std::move(facilities)),
        handler_(std::move(handler)),
        app_(app),
        outbox_(outbox),
        listeners_(listeners) {}

  // One message as the page posted it; malformed ones cannot be answered and are dropped.
  void receive(std::string_view text);

 private:
  Answer facility(const std::string& name, const nlohmann::json& args, std::uint32_t doc);

  const context::CommandGrants& grants_;
  Facilities facilities_;
  InvokeHandler handler_;
  AppHandle& app_;
  PageOutbox& outbox_;
  EventListeners& listeners_;
};

}  // namespace velmora::host
