#include "wsclient/session.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "util/debug_text.h"
#include "util/logging.h"
#include "util/tasks.h"
#include "util/utf8.h"
#include "wsclient/connection.h"
#include "wsclient/frame_reader.h"

namespace velmora::wsclient {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// A frame this long is parsed into values that take several times its size in small blocks; once
// they are gone, their memory goes back to the system instead of staying with the process.
constexpr std::size_t kLargeFrameBytes = std::size_t{1} << 20;

// Sends a large call's result, by when the call's arguments are gone, and then has their memory
// given back once the link rests: a burst of large calls reuses it meanwhile.
class ReleasingSink final : public ResultSink {
 public:
  explicit ReleasingSink(std::shared_ptr<ResultSink> next) : next_(std::move(next)) {}
  void send_result(std::string_view id, CallOutcome outcome) override {
    next_->send_result(id, std::move(outcome));
    give_back_memory_when_idle();
  }

 private:
  std::shared_ptr<ResultSink> next_;
};

constexpr std::string_view kPingFrame = R"({"type":"ping"})";
constexpr std::string_view kPongFrame = R"({"type":"pong"})";
// The platform this build runs on, as the service's agent needs it to pick its commands.
constexpr std::string_view kPlatform = "linux";

const char* env_text(const char* name) {
  const char* value = std::getenv(name);
  return value && util::is_valid_utf8(value) ? value : nullptr;
}

// A frame's type: its member `type` when it is an object with a string there, else empty.
std::string frame_type(const json& frame) {
  if (frame.is_object()) {
    auto it = frame.find("type");
    if (it != frame.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::string string_member(const json& frame, const char* key) {
  auto it = frame.find(key);
  return it != frame.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Built outside coroutines, so that no braced temporary is made inside one (util/asio.h).
SessionError io(std::string detail) { return {SessionError::Kind::Io, std::move(detail)}; }
SessionError connect_failed(std::string detail) { return {SessionError::Kind::Connect, std::move(detail)}; }

// Reads the register reply; the owner key on success.
std::expected<std::optional<std::string>, SessionError> read_register_reply(const WsMessage& reply) {
  switch (reply.kind) {
    case WsMessage::Kind::text:
      break;
    case WsMessage::Kind::timeout:
      return std::unexpected(io("register timeout"));
    case WsMessage::Kind::end:
      return std::unexpected(io("connection closed before register"));
    case WsMessage::Kind::error:
      return std::unexpected(io(reply.data));
    default:
      return std::unexpected(io("expected register response, got " + reply.debug_form()));
  }
  auto frame = register_reply_json(reply.data);
  if (!frame) return std::unexpected(std::move(frame.error()));
  const std::string type = frame_type(*frame);
  if (type == "registered") {
    auto it = frame->find("owner_key");
    std::optional<std::string_view> key;
    if (it != frame->end() && it->is_string()) key = it->get_ref<const std::string&>();
    return to_owned_opt(key);
  }
  if (type == "error") {
    const std::string code = string_member(*frame, "code");
    std::string message = string_member(*frame, "message");
    if (code == "auth_failed")
      return std::unexpected(SessionError{SessionError::Kind::Auth, std::move(message)});
    return std::unexpected(io(fmt::format("server error: {} ({})", message, code)));
  }
  return std::unexpected(io("expected 'registered', got " + type));
}

// Serves a registered session's frames until the connection ends; nothing when it ends without
// error (or was aborted).
asio::awaitable<std::optional<SessionError>> frame_loop(const Runtime& runtime, Connection& connection,
                                                        const SharedWriteHalf& write_half,
                                                        LoopControl& loop) {
  for (;;) {
    WsMessage message = co_await connection.read(std::nullopt);
    if (loop.is_stopped()) co_return std::nullopt;
    switch (message.kind) {
      case WsMessage::Kind::text:
        break;
      case WsMessage::Kind::close:
        log::info(log::kWsclientTarget, "runtime: server closed connection");
        co_return std::nullopt;
      case WsMessage::Kind::end:
      case WsMessage::Kind::detached:
        co_return std::nullopt;
      case WsMessage::Kind::error:
        co_return io(std::move(message.data));
      default:
        continue;  // Pong, binary; the client answers Ping itself
    }

    {
      auto held = co_await runtime.lock();
      if (!loop.is_current(*held)) co_return std::nullopt;
      held->status.last_activity_ms = now_ms();
    }

    const bool large = message.data.size() >= kLargeFrameBytes;
    auto frame = read_service_frame(message.data);
    if (!frame) {
      log::warn(log::kWsclientTarget, "runtime: bad json from server: {}", frame.error());
      continue;  // the reader has its memory given back once the link rests
    }
    const std::string& type = frame->type;
    if (type == "call") {
      Call call{std::move(frame->id), std::move(frame->method), std::move(frame->args)};
      std::shared_ptr<ResultSink> results = write_half;
      if (large) results = std::make_shared<ReleasingSink>(std::move(results));
      // On the link's own thread: a call hands its blocking work to the blocking pool, and
      // starting it here wakes no other thread.
      runtime.calls()(loop.strand, std::move(call), std::move(results));
    } else if (type == "ping") {
      // Answered before the next frame is read; a failed or cancelled send is ignored.
      (void)co_await write_half->send_text(kPongFrame, &loop.stopped);
      if (loop.is_stopped()) co_return std::nullopt;
    } else if (type != "pong" && type != "registered") {
      log::debug(log::kWsclientTarget, "runtime: unknown frame type {}", type);
    }
  }
}

// Undoes what a session left in its loop's control, whatever way the session ends.
class SessionScope {
 public:
  SessionScope(LoopControl& l, std::shared_ptr<Connection> c) : loop(l), connection(std::move(c)) {}
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;
  ~SessionScope() {
    if (loop.heartbeat) loop.heartbeat->stop();
    loop.heartbeat.reset();
    // Before registration nobody else holds the connection; after it the last write share closes it.
    if (!loop.registered) connection->close();
    loop.registered = false;
    loop.connection.reset();
  }

 private:
  LoopControl& loop;
  std::shared_ptr<Connection> connection;
};

class ForgetTimer {
 public:
  explicit ForgetTimer(HeartbeatControl& c) : control(c) {}
  ForgetTimer(const ForgetTimer&) = delete;
  ForgetTimer& operator=(const ForgetTimer&) = delete;
  ~ForgetTimer() { control.timer = nullptr; }

 private:
  HeartbeatControl& control;
};

}  // namespace

std::string SessionError::text() const {
  switch (kind) {
    case Kind::Connect:
      return "connect failed: " + detail;
    case Kind::Auth:
      return "auth failed: " + detail;
    case Kind::Io:
      return "io: " + detail;
  }
  return detail;
}

std::string device_label() {
  if (const char* v = env_text("COMPUTERNAME")) return v;
  if (const char* v = env_text("HOSTNAME")) return v;
  if (const char* v = env_text("USER")) return std::string(v) + "@unknown-host";
  return "velmora-desktop";
}

std::string register_frame(std::string_view token) {
  json frame = json::object();
  frame["type"] = "register";
  frame["token"] = token;
  frame["device_label"] = device_label();
  frame["platform"] = kPlatform;
  frame["capabilities"] = json::array({"fs", "shell", "pty", "process"});
  return frame.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<json, SessionError> register_reply_json(std::string_view text) {
  if (auto deep = nesting_error(text)) return std::unexpected(io("bad register response json: " + *deep));
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(io(std::string("bad register response json: ") + e.what()));
  }
}

std::optional<std::string> to_owned_opt(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::string debug_option(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + util::debug_quoted(*text) + ")";
}

asio::awaitable<void> heartbeat(SharedWriteHalf write_half, std::shared_ptr<HeartbeatControl> control,
                                std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  control->timer = &timer;
  ForgetTimer forget(*control);

  for (;;) {
    timer.expires_after(interval);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (control->stopped) co_return;
    // A heartbeat stopped while it waits for its turn sends nothing.
    auto sent = co_await write_half->send_text(kPingFrame, &control->stopped);
    if (control->stopped) co_return;
    if (!sent) {
      log::debug(log::kWsclientTarget, "heartbeat send error: {}", sent.error());
      co_return;
    }
  }
}

asio::awaitable<std::optional<SessionError>> run_session(Runtime runtime, std::string url, std::string token,
                                                         util::EventSink* events,
                                                         std::shared_ptr<LoopControl> loop) {
  log::info(log::kWsclientTarget, "runtime: connecting to {}", url);
  auto target = parse_ws_url(url);
  if (!target) co_return connect_failed(target.error());

  auto connection = make_connection(loop->strand, runtime.trust_store(), runtime.timings().dead_peer);
  loop->connection = connection;
  loop->registered = false;
  SessionScope scope(*loop, connection);
  if (loop->is_stopped()) co_return std::nullopt;

  auto opened = co_await connection->open(*target);
  if (loop->is_stopped()) co_return std::nullopt;
  if (!opened) co_return connect_failed(std::move(opened.error()));

  const std::string frame = register_frame(token);
  auto sent = co_await connection->write_text(frame);
  if (loop->is_stopped()) co_return std::nullopt;
  if (!sent) co_return io(std::move(sent.error()));

  auto reply = co_await connection->read(runtime.timings().register_timeout);
  if (loop->is_stopped()) co_return std::nullopt;
  auto owner_key = read_register_reply(reply);
  if (!owner_key) co_return std::move(owner_key.error());

  {
    auto held = co_await runtime.lock();
    if (!loop->is_current(*held)) co_return std::nullopt;
    RuntimeStatus& status = held->status;
    status.state = RuntimeState::connected;
    status.owner_key = *owner_key;
    status.message = "connected";
    status.last_activity_ms = now_ms();
    status.reconnect_attempts = 0;
    emit_status(*events, status);
  }
  log::info(log::kWsclientTarget, "runtime: registered as owner_key={}", debug_option(*owner_key));
  if (loop->is_stopped()) co_return std::nullopt;

  auto write_half = std::make_shared<WriteHalf>(connection);
  loop->registered = true;
  auto beat = std::make_shared<HeartbeatControl>();
  loop->heartbeat = beat;
  util::spawn_on(loop->strand, heartbeat(write_half, beat, runtime.timings().heartbeat_interval));

  auto outcome = co_await frame_loop(runtime, *connection, write_half, *loop);
  beat->stop();
  co_return outcome;
}

}  // namespace velmora::wsclient
