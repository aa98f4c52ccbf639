/*
 * Turns the page's posted JSON messages into invocations, and turns answers and events into
 * scripts for the page. Bridge::receive parses a call and routes names containing a dot to
 * facility(). facility() checks the grants and handles event listening, message dialogs and
 * opening addresses. Any other name goes to the application's handler, or is rejected. Every
 * answer travels through a Responder into PageOutbox, which appends items to one shared array text
 * under its mutex and asks for a flush only when the first item enters an empty outbox. take()
 * then drains that text, splits very long texts into parts and wraps everything in one script.
 * EventListeners keeps the registrations that event() fans out to.
 */
#include "host/bridge.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>

#include "util/json_writer.h"
#include "util/logging.h"
#include "util/utf8.h"

namespace velmora::host {

namespace {

using json = nlohmann::json;

// Alphabetic characters, join controls, marks, decimal digits and connector punctuation such as
// '_' count as word characters, the set a Unicode \w matches.
bool is_word_char(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) return true;
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Page text goes into a script literal, which the writer keeps valid UTF-8.
void append_text_literal(std::string& out, std::string_view text) { util::append_json_string(out, text); }

// Event names of letters, digits and "-/:_" keep the page's listener keys simple and unambiguous.
bool valid_event_name(std::string_view name) {
  // For example "app:ready" and "files/list_2" pass, while "a b", "é" and the empty name fail;
  // bytes are checked one by one, so any non-ASCII byte fails.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// Non-object args and a missing key both give null, so callers report both as the same args error.
const json* field(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string args_error(std::string_view name, std::string_view key, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: expected {}", key, name, expected);
}

}  // namespace

std::expected<PageCall, std::string> parse_page_call(std::string_view text) {
  // The non-throwing parse turns malformed text into a discarded value instead of an exception.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected("not a JSON object");
  PageCall call;
  const json* doc = field(value, "doc");
  const json* id = field(value, "id");
  const json* cmd = field(value, "cmd");
  // Negative numbers and floats are not unsigned integers, and 4294967296 exceeds 32 bits, so all
  // three are rejected.
  if (!doc || !doc->is_number_unsigned() || doc->get<std::uint64_t>() > UINT32_MAX)
    return std::unexpected("no document number");
  if (!id || !id->is_number_unsigned()) return std::unexpected("no call id");
  if (!cmd || !cmd->is_string()) return std::unexpected("no command name");
  call.doc = doc->get<std::uint32_t>();
  call.id = id->get<std::uint64_t>();
  call.cmd = cmd->get<std::string>();
  auto args = value.find("args");
  // A call without args gets an empty object, so field() lookups on it simply miss.
  call.args = args != value.end() ? std::move(*args) : json::object();
  return call;
}

bool in_opener_scope(std::string_view address) {
  std::string_view rest;
  // The first matching prefix wins; an address with none leaves rest empty.
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (address.starts_with(prefix)) {
      rest = address.substr(prefix.size());
      break;
    }
  }
  if (rest.empty()) return false;
  // One word character, then at least one character that is not a line break.
  const auto* s = reinterpret_cast<const std::uint8_t*>(rest.data());
  // ICU indexes with 32-bit ints, so longer input is read only up to INT32_MAX bytes.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(rest.size(), INT32_MAX));
  std::int32_t i = 0;
  UChar32 c = 0;
  // U8_NEXT advances i past one code point and sets c negative on an ill-formed sequence.
  U8_NEXT(s, i, length, c);
  if (c < 0 || !is_word_char(c)) return false;
  // "tel:1" stops here because nothing follows the '1', while "tel:12" goes on.
  if (i >= length) return false;
  U8_NEXT(s, i, length, c);
  // Only the character right after the word character is inspected; whatever follows it is not
  // checked.
  return c >= 0 && c != '\n';
}

void PageOutbox::answer(std::uint32_t doc, std::uint64_t id, Answer answer) {
  // The replacement is an error, which skips this size check, so the recursion ends after one
  // step.
  if (answer && answer->size() > max_answer_) {
    this->answer(doc, id, std::unexpected(answer_too_large(answer->size(), max_answer_)));
    return;
  }
  // For doc 7, id 3 and a success the item starts "[0,7,3,1,"; an error uses 0 in place of the 1.
  const std::string head = fmt::format("[0,{},{},{},", doc, id, answer ? 1 : 0);
  // Both the value and the error message travel as text, and push() decides between a literal and
  // an argument.
  push(head, answer ? std::move(*answer) : std::move(answer.error()), "]");
}

void PageOutbox::event(std::string_view name, std::string_view payload_json,
                       std::span<const Listener> listeners, util::EventSink::Taken taken) {
  // No item is queued and no flush is scheduled; the receipt runs at once.
  if (listeners.empty()) {
    if (taken) taken();
    return;
  }
  // The item is [1,name,payload,[flat triples]]: listeners (5,1,9) and (5,2,10) give the tail
  // ",[5,1,9,5,2,10]]".
  std::string head = "[1,";
  append_text_literal(head, name);
  head += ',';
  std::string tail = ",[";
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    if (i) tail += ',';
    tail += fmt::format("{},{},{}", listeners[i].doc, listeners[i].event_id, listeners[i].handler);
  }
  tail += "]]";
  push(head, std::string(payload_json), tail, std::move(taken));
}

void PageOutbox::push(std::string_view head, std::string text, std::string_view tail,
                      util::EventSink::Taken taken) {
  // An argument reaches the page exactly as its bytes are; only well-formed UTF-8 without NUL can
  // be one. Everything else becomes a literal, which replaces what is ill-formed.
  const bool argument =
      text.size() >= kArgumentBytes && text.find('\0') == std::string::npos && util::is_valid_utf8(text);
  std::string literal;
  if (!argument) {
    // The literal is encoded before the lock is taken, so other threads do not wait on that work.
    literal.reserve(text.size() + 16);
    append_text_literal(literal, text);
  }
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // Only the item that finds items_ empty schedules a flush; later items join the same batch
    // until take() empties it again.
    first = items_.empty();
    if (!first) items_ += ',';
    items_ += head;
    if (argument) {
      // The name is the text's index in texts_, which take() hands over in order, so tN names
      // batch.texts[N].
      items_ += fmt::format("t{}", texts_.size());
      texts_.push_back(std::move(text));
    } else {
      items_ += literal;
    }
    items_ += tail;
    if (taken) taken_.push_back(std::move(taken));
  }
  // Scheduling happens outside the lock, because the flush it leads to locks the mutex again in
  // take().
  if (first) schedule_();
}

PageOutbox::Batch PageOutbox::take() {
  std::string items;
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    // Swapping leaves the members empty, so pushes made during the rest of take() start a new
    // batch.
    items.swap(items_);
    batch.texts.swap(texts_);
    batch.taken.swap(taken_);
  }
  // An empty script tells the caller there is nothing to deliver.
  if (items.empty()) return batch;
  // A long text goes ahead in parts; the batch's own call carries its last part and joins the
  // others to it.
  std::string joins;
  for (std::size_t i = 0; i < batch.texts.size(); ++i) {
    std::string& text = batch.texts[i];
    // Only texts over 2 MiB are split. A 2.5 MiB text yields parts of about 1 MiB each at 0 and 1
    // MiB; the last 0.5 MiB stays as the text itself.
    if (text.size() <= 2 * kPartBytes) continue;
    // Each split text gets a fresh key, so parts of different texts and batches never mix on the
    // page.
    const std::uint64_t key = ++next_parts_;
    std::size_t from = 0;
    while (text.size() - from > kPartBytes) {
      // Each part whole UTF-8: the page's script engine sees each as a text of its own.
      const std::size_t end = util::utf8_cut(text, from + kPartBytes);
      batch.parts.push_back(
          {fmt::format("__VELMORA_DELIVER__.keep({},t0)", key), {text.substr(from, end - from)}});
      from = end;
    }
    // The remainder stays as argument i, and the joins line rebinds ti to the whole text before
    // delivery runs.
    text.erase(0, from);
    // For text 2 with key 5 this adds "t2=__VELMORA_DELIVER__.joined(5,t2);".
    joins += fmt::format("t{0}=__VELMORA_DELIVER__.joined({1},t{0});", i, key);
  }
  batch.script.reserve(joins.size() + items.size() + 40);
  batch.script += joins;
  // The page answers with a promise while its listeners still work on what they were given.
  batch.script += "return __VELMORA_DELIVER__([";
  batch.script += items;
  batch.script += "])";
  return batch;
}

std::uint64_t EventListeners::listen(std::string event, std::uint32_t doc, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and only grow, so an id handed to the page is never reused during the run.
  const std::uint64_t id = ++next_id_;
  // Listening twice to one event with one handler adds two entries, and both receive each event.
  entries_.push_back({std::move(event), {doc, id, handler}});
  return id;
}

void EventListeners::unlisten(std::string_view event, std::uint64_t event_id) {
  std::lock_guard lock(mutex_);
  // Both the event name and the id must match; a wrong pair removes nothing and reports no error.
  std::erase_if(entries_,
                [&](const Entry& e) { return e.event == event && e.listener.event_id == event_id; });
}

// A copy is returned, so the caller uses it while other threads keep changing the registrations.
std::vector<PageOutbox::Listener> EventListeners::matching(std::string_view event) const {
  std::vector<PageOutbox::Listener> out;
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.event == event) out.push_back(e.listener);
  return out;
}

void EventListeners::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void Bridge::receive(std::string_view text) {
  // A message that does not parse has no usable id, so it cannot be answered; it is only logged.
  auto call = parse_page_call(text);
  if (!call) {
    log::debug(log::kProgramTarget, "dropped a malformed message from the page: {}", call.error());
    return;
  }
  const std::uint32_t doc = call->doc;
  const std::uint64_t id = call->id;
  PageOutbox& outbox = outbox_;
  // The responder holds the outbox by reference and addresses the answer to this call's doc and
  // id.
  Invocation invocation{
      std::move(call->cmd), Payload(std::move(call->args)),
      Responder([&outbox, doc, id](Answer answer) { outbox.answer(doc, id, std::move(answer)); }),
      std::string(kMainWindow)};
  // A dotted name such as "event.listen" is a host facility; a name such as "greet" goes to the
  // handler.
  if (invocation.name.find('.') != std::string::npos) {
    const json& args = std::get<json>(invocation.args);
    invocation.responder.respond(facility(invocation.name, args, doc));
    return;
  }
  // The handler sees every other command first; only when it answers false does the host reject
  // it.
  if (handler_ && handler_(invocation, app_)) return;
  invocation.responder.reject(command_not_found(invocation.name));
}

Answer Bridge::facility(const std::string& name, const json& args, std::uint32_t doc) {
  // Only the program's own page in the window `main` reaches the bridge at all.
  if (!grants_.allows(name, kMainWindow, true))
    return std::unexpected(fmt::format("`{}` is not allowed", name));

  if (name == "event.listen" || name == "event.unlisten") {
    const json* event = field(args, "event");
    if (!event || !event->is_string()) return std::unexpected(args_error(name, "event", "a string"));
    const auto& event_name = event->get_ref<const std::string&>();
    if (!valid_event_name(event_name))
      return std::unexpected("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    const bool listen = name == "event.listen";
    // listen reads "handler" and unlisten reads "eventId"; both must be unsigned integers.
    const json* number = field(args, listen ? "handler" : "eventId");
    if (!number || !number->is_number_unsigned())
      return std::unexpected(args_error(name, listen ? "handler" : "eventId", "a callback id"));
    if (!listen) {
      listeners_.unlisten(event_name, number->get<std::uint64_t>());
      // unlisten answers null whether or not a listener was removed.
      return std::string("null");
    }
    // listen answers the new id as JSON number text, for example "12", which the page later passes
    // back as eventId.
    return std::to_string(listeners_.listen(event_name, doc, number->get<std::uint64_t>()));
  }
  // Without the dialog plug-in show_message is empty, so the name falls through to "not
  // available".
  if (name == "dialog.message" && facilities_.show_message) {
    const json* message = field(args, "message");
    if (!message || !message->is_string()) return std::unexpected(args_error(name, "message", "a string"));
    facilities_.show_message(message->get<std::string>());
    return std::string("null");
  }
  if (name == "opener.open" && facilities_.open_address) {
    const json* path = field(args, "path");
    if (!path || !path->is_string()) return std::unexpected(args_error(name, "path", "a string"));
    const auto& address = path->get_ref<const std::string&>();
    // The address must pass the scope check before the system handler sees it.
    if (!in_opener_scope(address)) return std::unexpected(fmt::format("Not allowed to open url {}", address));
    if (auto opened = facilities_.open_address(address); !opened) return std::unexpected(opened.error());
    return std::string("null");
  }
  // Reached for unknown facility names and for facilities whose plug-in was not registered.
  return std::unexpected(fmt::format("`{}` is not available in this build", name));
}

}  // namespace velmora::host
