// A stand-in for the VELMORA service in tests, benchmarks and `make demo`: a TLS endpoint on
// 127.0.0.1 that speaks the service's side of the desktop runtime link over WebSocket and the
// service's HTTP interface as the page uses it. It is steered over stdin and reports over stdout,
// one JSON object per line, and ends when stdin closes.
//
// usage: velmora-stand-in-service --cert FILE --key FILE [--host 127.0.0.1] [--port 0]
//                                 [--register accounts]
//
// Commands (stdin), each may carry "seq" to be acknowledged with {"ev":"ack","seq":…}:
//   {"cmd":"set","register_reply":R}   answer every "register" frame with R (null: stay silent)
//   {"cmd":"set","register":"accounts"}   answer "register" frames by their token: "registered"
//      (owner_key "owner-" and the user id) for a token the HTTP side issued, else an
//      "error" frame with code "auth_failed" and message "invalid token"
//   {"cmd":"set","chats_form":"items"|"array"}   GET /api/chats answers {"items":[…]} (default) or […]
//   {"cmd":"send","conn":N,"text":T}   {"cmd":"binary","conn":N,"data":[bytes]}
//   {"cmd":"text_bytes","conn":N,"data":[bytes]}   a text frame of exactly these bytes (UTF-8 or not);
//      with "data":[[bytes],…] one text message in these fragments, a Ping between each two
//   {"cmd":"ping","conn":N,"payload":P}   a WebSocket Ping
//   {"cmd":"close","conn":N,"code":C,"reason":S}   a closing handshake
//   {"cmd":"end","conn":N}    TLS close_notify, then TCP close, without a closing handshake
//   {"cmd":"drop","conn":N}   TCP close, nothing else
//   {"cmd":"bench","conn":N,"method":M,"args":A,"count":K,"inflight":F}   timed remote calls, F at a
//      time; nothing else may be sent on that connection meanwhile
//   {"cmd":"burst","conn":N,"frames":[T,…],"count":K}   the text frames T, K times over, in one write;
//      "{i}" in a T becomes the round's number (0 to K-1)
//   {"cmd":"drip","conn":N,"text":T,"delay_ms":D}   one text frame written one byte at a time, D ms
//      apart
//   {"cmd":"big","conn":N,"size":S}   a "ping" call frame with id "big", padded to S bytes by its args
// where R is {"text":T} | {"binary":[bytes]} | {"ping":P} | {"close":C} | {"drop":true}.
// Events (stdout):
//   {"ev":"listening","port":P}
//   {"ev":"open","conn":N,"target":…,"headers":[[name,value],…]}   the opening handshake's request
//   {"ev":"text"|"binary","conn":N,"data":…}   {"ev":"ping"|"pong","conn":N,"payload":…}
//   {"ev":"closed","conn":N,"error":…}
//   {"ev":"bench","conn":N,"count":…,"errors":…,"seconds":…,"calls_per_s":…,"median_us":…,…,
//      "write_median_us":…}   the last: the service's own writes of the calls, per batch
//   {"ev":"http","method":…,"target":…,"status":…,"origin":…,"authorization":…,"body":…,"note":…}
//      one per HTTP request once its answer (or a streamed answer's head) is written; "body" is
//      the JSON body with a "password" masked, or null; "note" is the route's own summary
//   {"ev":"stream-end","target":…,"completed":true|false}   a streamed answer ended (false: the
//      client went away first)
//
// The HTTP side (CORS for the origins velmora://localhost, http://127.0.0.1:* and
// http://localhost:*, preflight included: GET, POST, DELETE with Authorization, Content-Type and
// Accept). Test account: e-mail "demo@velmora.test", password "velmora" (user "demo", tariff
// "pro", token "stand-in-token-1"). Every route but the first three needs "Authorization: Bearer"
// with a token the service issued; else 401 {"detail":"Not authenticated"}. Unknown routes: 404.
//   POST /api/auth/login {email,password}   200 {access_token,token_type,user_id,username,email,
//      tariff}; a wrong e-mail or password: 401 {"detail":"Неверный email или пароль"}; an
//      e-mail ending in "@down.test": 503 without a body
//   POST /api/auth/register {email,username,password}   200 as login, a new account (user
//      "u-N", token "stand-in-token-N"); a taken e-mail: 409 {"detail":"Пользователь с таким
//      email уже существует"}; no "@" or no password: 422 with a detail; "@down.test": 503, no body
//   GET /static/stand-in/picture.png   the generated picture (192 x 128 PNG), no token needed
//   GET /api/chats   the account's chats {id,title,updated_at} in the order they were made: the
//      test account has "c-1" (updated_at in seconds) and "c-2" (in milliseconds, newer)
//   GET /api/chats/{id}   c-1 and new chats: {"chat":{id,title,updated_at,history:{messages}}};
//      c-2: the record itself without "chat"; messages {id,role,content,timestamp (seconds)} as an
//      object keyed by id (c-1) or an array; someone else's or unknown id: 404 with a detail
//   DELETE /api/chats/{id}   200 {"ok":true}, or 404 with a detail
//   GET /api/v1/models   {"models":[{"model":"velmora-stand-in-mini","is_default":false},
//      {"model":"velmora-stand-in","is_default":true}]}
//   POST /api/v1/chat/stream {message,session_id,…}   text/event-stream, CR LF line ends: a
//      comment, then per word of the answer "event: token" / "data: {"type":"token","text":…}"
//      every 40 ms, each event written in two pieces split in the middle of its bytes, then
//      {"type":"done","text":<the whole answer>} and "data: [DONE]". The answer quotes the message
//      with a little markdown. The session's chat is made on its first message (title: the first
//      line) and the answer stored once the stream completes. A message containing "#long" gets
//      150 words (about 6 s); "#error": one token, then {"type":"error","text":"Стенд: ответ
//      прерван"} and no "done"; "#status": 500 text/plain "stand-in: the answer failed";
//      "#events": token "Черновик", {"type":"assistant_message","text":""}, an event of type
//      "tool", a token whose text is the number 42, token "Итог", {"type":"done","text":""}
//      (stored answer: "Итог"), with 300 ms pauses around the withdrawn draft and the empty done;
//      "#verbatim" and a line feed: the answer is the rest of the message as it stands
//   POST /api/v1/images/generate {prompt,…}   {"url":"/static/stand-in/picture.png","provider":
//      "stand-in","model":"stand-in-image"}; "#nourl" in the prompt: no url; "#error": 500
//      {"detail":"Стенд: генерация недоступна"}; a blank prompt: 422 with a detail
//   POST /api/v1/files/upload (multipart, parts "files")   {"files":[{file_id:"file-N",name,size,
//      markdown (the content when it is UTF-8 text, else ""),ingest_error:null},…]}; a file name
//      starting with "fail": 422 {"detail":"Стенд: файл «NAME» не принят"}; with "noid": that
//      file's element has file_id null and ingest_error "Стенд: файл не разобран"
//   POST /api/v1/voice/transcribe (multipart: "file", "language")   {"text":"Привет от стенда",
//      "language":…}; an empty recording gives "text":""
//   POST /api/v1/voice/tts {text,voice,speed}   audio/wav, a 0.3 s tone; note: text_length
//      (UTF-16 code units), voice, speed; an empty text: 422 with a detail

#include <utility>  // before Boost.Asio with g++ 12

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_routes.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using boost::system::error_code;
using json = nlohmann::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::mutex g_out_mutex;

void report(const json& event) {
  const std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::lock_guard lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string bytes_text(const json& bytes) {
  std::string out;
  if (bytes.is_array())
    for (const auto& b : bytes) out += static_cast<char>(b.get<int>());
  return out;
}

json bytes_json(std::string_view data) {
  json out = json::array();
  for (unsigned char c : data) out.push_back(c);
  return out;
}

// The HTTP side: requests that are not WebSocket upgrades are answered by the routes.
using velmora::stand_in::HttpRequest;
using velmora::stand_in::HttpResponse;

// What an "http" event says about the request's body: its JSON with the password masked.
json body_summary(const HttpRequest& request) {
  json body = json::parse(request.body(), nullptr, false);
  if (body.is_discarded()) return nullptr;
  if (body.is_object() && body.contains("password")) body["password"] = "***";
  return body;
}

struct Bench {
  std::string method;
  json args;
  std::string call_prefix, call_suffix;  // a call frame's text around its id
  std::size_t count = 0;
  std::size_t inflight = 1;
  std::size_t sent = 0;
  std::size_t done = 0;
  std::size_t errors = 0;
  bool writing = false;
  // A refill waits until the results already on their way in are read (refill_when_read).
  bool refill_due = false;
  std::size_t done_at_look = 0;
  std::vector<Clock::time_point> started;
  std::vector<double> latencies_us;
  std::vector<double> writes_us;  // per batch of calls: from its write's start to the write's end
  Clock::time_point begin;
};

class Service;

// Benchmarks under way: while there are any, the service looks for work without sleeping, so that
// the wake of its own thread stays out of the round trips it times.
int g_benches = 0;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Service& service, int id, ssl::stream<tcp::socket> stream)
      : service_(service), id_(id), ws_(std::move(stream)) {}
  ~Session() {
    if (bench_) --g_benches;
  }

  void start(HttpRequest request);
  void send_text(std::string text) { queue({Out::Text, std::move(text)}); }
  void send_binary(std::string data) { queue({Out::Binary, std::move(data)}); }
  void send_ping(std::string payload) { queue({Out::Ping, std::move(payload)}); }
  void send_close(std::uint16_t code, std::string reason) { queue({Out::Close, std::move(reason), code}); }
  // Frames already encoded, written as they are; dripped: one byte a write, `delay` apart.
  void send_raw(std::string frames) { queue({Out::Raw, std::move(frames)}); }
  void send_drip(std::string frame, std::chrono::milliseconds delay) {
    queue({Out::Drip, std::move(frame), 1000, delay});
  }
  void end() {
    // The TLS layer takes one write at a time: a frame still being written goes first.
    if (writing_) {
      end_after_writes_ = true;
      return;
    }
    ws_.next_layer().async_shutdown([self = shared_from_this()](error_code) { self->drop(); });
  }
  void drop() {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }
  void start_bench(Bench bench);

 private:
  struct Out {
    enum Kind { Text, Binary, Ping, Close, Raw, Drip } kind;
    std::string data;
    std::uint16_t code = 1000;
    std::chrono::milliseconds delay{0};
  };
  void drip_next(std::size_t at);

  void queue(Out out) {
    outgoing_.push_back(std::move(out));
    if (!writing_) write_next();
  }
  void write_next();
  void read_next();
  void on_text(std::string text);
  void bench_send_more();
  void refill_when_read();
  void bench_result(std::string_view text);

  Service& service_;
  int id_;
  websocket::stream<ssl::stream<tcp::socket>> ws_;
  HttpRequest request_;
  beast::flat_buffer buffer_;
  std::deque<Out> outgoing_;
  asio::steady_timer drip_timer_{ws_.get_executor()};
  bool writing_ = false;
  bool end_after_writes_ = false;
  std::optional<Bench> bench_;
};

class Service {
 public:
  Service(asio::io_context& io, ssl::context& tls) : io_(io), tls_(tls), acceptor_(io) {}

  unsigned short listen(const std::string& host, unsigned short port) {
    tcp::endpoint endpoint(asio::ip::make_address(host), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    return acceptor_.local_endpoint().port();
  }

  void command(const json& cmd);
  void remove(int id) { sessions_.erase(id); }
  const json& register_reply() const { return register_reply_; }
  void set_register_accounts(bool on) { register_accounts_ = on; }
  // With accounts: the reply to a "register" frame with this token.
  std::optional<std::string> account_reply(const json& token) const {
    if (!register_accounts_) return std::nullopt;
    const auto* account = routes_.account_for_token(token.is_string() ? token.get<std::string>() : "");
    if (!account)
      return json{{"type", "error"}, {"code", "auth_failed"}, {"message", "invalid token"}}.dump();
    return json{{"type", "registered"}, {"owner_key", "owner-" + account->user_id}}.dump();
  }
  void add(int id, std::shared_ptr<Session> s) { sessions_[id] = std::move(s); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    error_code ec;
    ssl::stream<tcp::socket> stream(std::move(socket), tls_);
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      HttpRequest request = parser.release();
      if (websocket::is_upgrade(request)) {
        const int id = ++last_id_;
        auto session = std::make_shared<Session>(*this, id, std::move(stream));
        add(id, session);
        session->start(std::move(request));
        co_return;
      }
      velmora::stand_in::Answer answer = routes_.answer(request);
      answer.response.version(request.version());
      answer.response.keep_alive(request.keep_alive());
      const bool keep = answer.response.keep_alive();
      if (answer.streamed) {
        if (!co_await write_streamed(stream, request, answer)) co_return;
      } else {
        report_request(request, answer);
        co_await http::async_write(stream, answer.response, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      if (!keep) {
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
    }
  }

  static void report_request(const HttpRequest& request, const velmora::stand_in::Answer& answer) {
    const auto field = [&](http::field f) -> json {
      auto it = request.find(f);
      return it == request.end() ? json(nullptr) : json(std::string(it->value()));
    };
    report({{"ev", "http"},
            {"method", std::string(request.method_string())},
            {"target", std::string(request.target())},
            {"status", answer.response.result_int()},
            {"origin", field(http::field::origin)},
            {"authorization", field(http::field::authorization)},
            {"content_type", field(http::field::content_type)},
            {"accept", field(http::field::accept)},
            {"body", body_summary(request)},
            {"note", answer.note}});
  }

  // The head at once, then each piece as a chunk after its delay; false when the client went away.
  asio::awaitable<bool> write_streamed(ssl::stream<tcp::socket>& stream, const HttpRequest& request,
                                       velmora::stand_in::Answer& answer) {
    error_code ec;
    http::response<http::empty_body> head{answer.response.result(), request.version()};
    for (const auto& f : answer.response) head.set(f.name_string(), f.value());
    head.erase(http::field::content_length);
    head.keep_alive(answer.response.keep_alive());
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer{head};
    report_request(request, answer);
    co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    asio::steady_timer timer(io_);
    for (const auto& piece : answer.pieces) {
      if (ec) break;
      if (piece.delay.count() > 0) {
        timer.expires_after(piece.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece.bytes)),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec)
      co_await asio::async_write(stream, http::make_chunk_last(),
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (answer.finished) answer.finished(!ec);
    report({{"ev", "stream-end"}, {"target", std::string(request.target())}, {"completed", !ec}});
    co_return !ec;
  }

  asio::io_context& io_;
  ssl::context& tls_;
  tcp::acceptor acceptor_;
  std::map<int, std::shared_ptr<Session>> sessions_;
  json register_reply_ = nullptr;
  bool register_accounts_ = false;
  velmora::stand_in::HttpRoutes routes_;
  int last_id_ = 0;
};

void Session::start(HttpRequest request) {
  json headers = json::array();
  for (const auto& field : request)
    headers.push_back({std::string(field.name_string()), std::string(field.value())});
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;
    report({{"ev", kind == websocket::frame_type::ping ? "ping" : "pong"},
            {"conn", id_},
            {"payload", std::string(payload)}});
  });
  auto self = shared_from_this();
  request_ = std::move(request);
  // Benchmarks read whole files of 20 MiB through the link.
  ws_.read_message_max(64 * 1024 * 1024);
  ws_.async_accept(request_, [self, target = std::string(request_.target()), headers](error_code ec) mutable {
    if (ec) {
      self->service_.remove(self->id_);
      return;
    }
    report({{"ev", "open"}, {"conn", self->id_}, {"target", target}, {"headers", headers}});
    self->read_next();
  });
}

void Session::read_next() {
  ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec) {
      json ev = {{"ev", "closed"}, {"conn", self->id_}, {"error", ec.message()}};
      if (ec == websocket::error::closed) ev["code"] = static_cast<int>(self->ws_.reason().code);
      report(ev);
      self->service_.remove(self->id_);
      return;
    }
    std::string data = beast::buffers_to_string(self->buffer_.data());
    self->buffer_.consume(self->buffer_.size());
    const bool text = self->ws_.got_text();
    // The next read first: a message already received completes it at once, ahead of anything
    // this one queues.
    self->read_next();
    if (text)
      self->on_text(std::move(data));
    else
      report({{"ev", "binary"}, {"conn", self->id_}, {"data", bytes_json(data)}});
  });
}

void Session::on_text(std::string text) {
  if (bench_ && text.find(R"("type":"result")") != std::string::npos) {
    bench_result(text);
    return;
  }
  report({{"ev", "text"}, {"conn", id_}, {"data", text}});
  json frame = json::parse(text, nullptr, false);
  if (!frame.is_object() || frame.value("type", json()) != "register") return;
  if (auto answer = service_.account_reply(frame.value("token", json()))) {
    send_text(std::move(*answer));
    return;
  }
  const json& reply = service_.register_reply();
  if (reply.is_null()) return;
  if (reply.contains("text")) send_text(reply["text"].get<std::string>());
  if (reply.contains("binary")) send_binary(bytes_text(reply["binary"]));
  if (reply.contains("ping")) send_ping(reply["ping"].get<std::string>());
  if (reply.contains("close")) send_close(reply["close"].get<std::uint16_t>(), "");
  if (reply.contains("drop")) drop();
}

void Session::write_next() {
  if (outgoing_.empty()) {
    writing_ = false;
    if (std::exchange(end_after_writes_, false)) end();
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  Out& out = outgoing_.front();
  auto done = [self](error_code ec, std::size_t = 0) {
    self->outgoing_.pop_front();
    if (ec) self->outgoing_.clear();
    self->write_next();
  };
  switch (out.kind) {
    case Out::Text:
    case Out::Binary:
      ws_.text(out.kind == Out::Text);
      ws_.async_write(asio::buffer(out.data), done);
      break;
    case Out::Ping:
      ws_.async_ping(websocket::ping_data(out.data), [done](error_code ec) { done(ec); });
      break;
    case Out::Close:
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(out.code), out.data),
                      [done](error_code ec) { done(ec); });
      break;
    case Out::Raw:
      asio::async_write(ws_.next_layer(), asio::buffer(out.data), done);
      break;
    case Out::Drip:
      drip_next(0);
      break;
  }
}

void Session::drip_next(std::size_t at) {
  auto self = shared_from_this();
  const Out& out = outgoing_.front();
  if (at == out.data.size()) {
    outgoing_.pop_front();
    write_next();
    return;
  }
  asio::async_write(ws_.next_layer(), asio::buffer(out.data.data() + at, 1),
                    [self, at](error_code ec, std::size_t) {
                      if (ec) {
                        self->outgoing_.clear();
                        self->write_next();
                        return;
                      }
                      self->drip_timer_.expires_after(self->outgoing_.front().delay);
                      self->drip_timer_.async_wait([self, at](error_code) { self->drip_next(at + 1); });
                    });
}

void Session::start_bench(Bench bench) {
  bench.call_prefix = R"({"args":)" + bench.args.dump() + R"(,"id":"b)";
  bench.call_suffix = R"(","method":)" + json(bench.method).dump() + R"(,"type":"call"})";
  bench.started.resize(bench.count);
  bench.latencies_us.reserve(bench.count);
  bench.begin = Clock::now();
  if (!bench_) ++g_benches;
  bench_ = std::move(bench);
  bench_send_more();
}

// Server frames are unmasked; a benchmark writes a whole batch of them in one TLS write, so that
// the service's own cost per call stays small beside the link's.
void append_frame(std::string& frame, unsigned char first, std::string_view payload) {
  frame += static_cast<char>(first);
  const std::size_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n < 65536) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
  }
  frame += payload;
}

void append_text_frame(std::string& frame, std::string_view payload) { append_frame(frame, 0x81, payload); }

std::string text_frame(std::string_view payload) {
  std::string frame;
  append_text_frame(frame, payload);
  return frame;
}

void Session::bench_send_more() {
  Bench& b = *bench_;
  if (b.writing) return;
  std::string batch, call;
  while (b.sent < b.count && b.sent - b.done < b.inflight) {
    const std::size_t i = b.sent++;
    // The frame's text as nlohmann writes it, keys sorted: only the id differs between calls.
    call.assign(b.call_prefix).append(std::to_string(i)).append(b.call_suffix);
    b.started[i] = Clock::now();
    append_text_frame(batch, call);
  }
  if (batch.empty()) return;
  b.writing = true;
  auto data = std::make_shared<std::string>(std::move(batch));
  asio::async_write(ws_.next_layer(), asio::buffer(*data),
                    [self = shared_from_this(), data, start = Clock::now()](error_code ec, std::size_t) {
                      if (!self->bench_) return;
                      self->bench_->writes_us.push_back(
                          std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                      self->bench_->writing = false;
                      if (!ec) self->bench_send_more();
                    });
}

// Sends the next calls once the results that have already arrived are all read: each result
// read at once queues the next read's completion ahead of this look, so the look comes again until a
// read has to wait for the network. A burst of results then costs one write instead of one each,
// and a lone result (one call in flight) is answered by the next call at once.
void Session::refill_when_read() {
  Bench& b = *bench_;
  if (b.refill_due) return;
  b.refill_due = true;
  b.done_at_look = b.done;
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    if (!self->bench_) return;
    Bench& b = *self->bench_;
    b.refill_due = false;
    if (b.done != b.done_at_look) {
      self->refill_when_read();
      return;
    }
    self->bench_send_more();
  });
}

void Session::bench_result(std::string_view text) {
  Bench& b = *bench_;
  // The frame's own id is its last "id" key: keys are sorted and only ok and type follow it.
  const auto at = text.rfind(R"("id":"b)");
  if (at == std::string_view::npos) return;
  const std::size_t index = std::stoul(std::string(text.substr(at + 7, 20)));
  if (index >= b.count) return;
  b.latencies_us.push_back(
      std::chrono::duration<double, std::micro>(Clock::now() - b.started[index]).count());
  if (text.find(R"("ok":false)") != std::string_view::npos) ++b.errors;
  ++b.done;
  if (b.done < b.count) {
    refill_when_read();
    return;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - b.begin).count();
  std::sort(b.latencies_us.begin(), b.latencies_us.end());
  std::sort(b.writes_us.begin(), b.writes_us.end());
  const auto percentile = [](const std::vector<double>& sorted, double p) {
    return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, std::size_t(p * sorted.size()))];
  };
  const auto pct = [&](double p) { return percentile(b.latencies_us, p); };
  report({{"ev", "bench"},
          {"conn", id_},
          {"count", b.count},
          {"errors", b.errors},
          {"seconds", seconds},
          {"calls_per_s", b.count / seconds},
          {"median_us", pct(0.5)},
          {"p90_us", pct(0.9)},
          {"p99_us", pct(0.99)},
          {"write_median_us", percentile(b.writes_us, 0.5)}});
  bench_.reset();
  --g_benches;
}

void Service::command(const json& cmd) {
  const std::string name = cmd.value("cmd", "");
  std::shared_ptr<Session> session;
  if (cmd.contains("conn")) {
    auto it = sessions_.find(cmd["conn"].get<int>());
    if (it != sessions_.end()) session = it->second;
  }
  if (name == "set") {
    if (cmd.contains("register_reply")) register_reply_ = cmd["register_reply"];
    if (cmd.contains("register")) register_accounts_ = cmd["register"] == "accounts";
    if (cmd.contains("chats_form")) routes_.set_chats_form(cmd.value("chats_form", "items"));
  } else if (session && name == "send") {
    session->send_text(cmd["text"].get<std::string>());
  } else if (session && name == "binary") {
    session->send_binary(bytes_text(cmd["data"]));
  } else if (session && name == "text_bytes" && cmd["data"].is_array() && !cmd["data"].empty() &&
             cmd["data"][0].is_array()) {
    // One text message in these fragments, each two with a Ping between them.
    std::string frames;
    const json& pieces = cmd["data"];
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) append_frame(frames, 0x89, "between");
      const unsigned char opcode = i == 0 ? 0x1 : 0x0;
      append_frame(frames, (i + 1 == pieces.size() ? 0x80 : 0x00) | opcode, bytes_text(pieces[i]));
    }
    session->send_raw(std::move(frames));
  } else if (session && name == "text_bytes") {
    session->send_raw(text_frame(bytes_text(cmd["data"])));
  } else if (session && name == "ping") {
    session->send_ping(cmd.value("payload", ""));
  } else if (session && name == "close") {
    session->send_close(cmd.value("code", 1000), cmd.value("reason", ""));
  } else if (session && name == "end") {
    session->end();
  } else if (session && name == "drop") {
    session->drop();
  } else if (session && name == "burst") {
    std::string frames;
    const std::size_t count = cmd.value("count", 1);
    for (std::size_t i = 0; i < count; ++i)
      for (const auto& t : cmd["frames"]) {
        std::string text = t.get<std::string>();
        for (auto at = text.find("{i}"); at != std::string::npos; at = text.find("{i}", at))
          text.replace(at, 3, std::to_string(i));
        frames += text_frame(text);
      }
    session->send_raw(std::move(frames));
  } else if (session && name == "drip") {
    session->send_drip(text_frame(cmd["text"].get<std::string>()),
                       std::chrono::milliseconds(cmd.value("delay_ms", 0)));
  } else if (session && name == "big") {
    const std::string head = R"({"type":"call","id":"big","method":"ping","args":")";
    const std::string tail = R"("})";
    const std::size_t size = cmd["size"].get<std::size_t>();
    std::string text = head + std::string(size - head.size() - tail.size(), 'x') + tail;
    session->send_raw(text_frame(text));
  } else if (session && name == "bench") {
    Bench b;
    b.method = cmd.value("method", "ping");
    b.args = cmd.value("args", json::object());
    b.count = cmd.value("count", 1000);
    b.inflight = std::max<std::size_t>(1, cmd.value("inflight", 1));
    session->start_bench(std::move(b));
  }
  if (cmd.contains("seq")) report({{"ev", "ack"}, {"seq", cmd["seq"]}});
}

int usage() {
  std::fputs(
      "usage: velmora-stand-in-service --cert FILE --key FILE [--host 127.0.0.1] [--port 0]"
      " [--register accounts]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, host = "127.0.0.1";
  unsigned short port = 0;
  bool register_accounts = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--cert")
      cert = argv[i + 1];
    else if (flag == "--key")
      key = argv[i + 1];
    else if (flag == "--host")
      host = argv[i + 1];
    else if (flag == "--port")
      port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
    else if (flag == "--register" && std::string(argv[i + 1]) == "accounts")
      register_accounts = true;
    else
      return usage();
  }
  if (cert.empty() || key.empty()) return usage();

  asio::io_context io(1);
  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain_file(cert);
  tls.use_private_key_file(key, ssl::context::pem);
  Service service(io, tls);
  service.set_register_accounts(register_accounts);
  report({{"ev", "listening"}, {"port", service.listen(host, port)}});

  auto work = asio::make_work_guard(io);
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      json cmd = json::parse(line, nullptr, false);
      if (cmd.is_discarded()) continue;
      asio::post(io, [&service, cmd] { service.command(cmd); });
    }
    asio::post(io, [&io] { io.stop(); });
  });
  while (!io.stopped()) {
    if (g_benches > 0)
      io.poll();
    else
      io.run_one();
  }
  input.detach();
  return 0;
}
