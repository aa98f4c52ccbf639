#include "commands/runtime/login.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <set>

#include "commands/runtime/percent.h"
#include "commands/runtime/token_store.h"
#include "commands/runtime/white_space.h"
#include "platform/error.h"
#include "platform/loopback.h"
#include "platform/random.h"
#include "util/logging.h"
#include "util/utf8.h"

namespace velmora::runtime {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kPageStart =
    "<!doctype html><meta charset=utf-8><body style='font-family:sans-serif;background:#0b0d12;"
    "color:#e8ebf0;text-align:center;padding-top:80px'>";
constexpr std::string_view kPageEnd = "</body>";

std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return platform::os_error_text(ec.value());
  return ec.message();
}

std::string_view first_line(std::string_view text) {
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return text;
  std::string_view line = text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Compares without stopping at the first difference, so that the time taken tells nothing about
// how much of the secret a guess got right.
bool starts_with_secret(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    difference |= static_cast<unsigned char>(text[i] ^ prefix[i]);
  return difference == 0;
}

std::expected<std::string, std::string> new_secret() {
  std::array<std::byte, kCallbackSecretBytes> bytes;
  if (auto filled = platform::fill_random(bytes); !filled) return std::unexpected(std::move(filled.error()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string secret;
  for (const std::byte b : bytes) {
    secret += kHex[std::to_integer<unsigned>(b) >> 4];
    secret += kHex[std::to_integer<unsigned>(b) & 15];
  }
  return secret;
}

// A connection served beside the others, under a limit of its own.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), limit(socket.get_executor()) {}
  void close() {
    limit.cancel();
    error_code ignored;
    socket.close(ignored);
  }
  tcp::socket socket;
  asio::steady_timer limit;
};

// At most this many refused connections wait for their client to close after the reply; beyond
// them, a refused connection is closed at once, so that another user cannot use up descriptors.
constexpr std::size_t kLingeringRefusals = 32;

// What the wait, its connections and the timers that limit them share; lives until all of them
// are done with it. Everything in it is used on the wait's strand only.
struct Wait {
  Wait(const asio::strand<asio::any_io_executor>& strand, const host::AppHandle& app,
       std::chrono::milliseconds connection_limit)
      : acceptor(strand), timer(strand), app(app), connection_limit(connection_limit) {}

  // Closes the listener and every connection; the timers do nothing after this.
  void finish() {
    finished = true;
    timer.cancel();
    for (const auto& c : connections) c->close();
    connections.clear();
    error_code ignored;
    acceptor.close(ignored);
  }

  tcp::acceptor acceptor;
  asio::steady_timer timer;
  const host::AppHandle& app;
  const std::chrono::milliseconds connection_limit;
  std::string path;     // the callback path, with the secret
  std::string sign_in;  // the service's sign-in page, with the callback address
  std::set<std::shared_ptr<Connection>> connections;
  std::size_t lingering = 0;
  // The saved token, or why the sign-in failed; set once, when a connection brought a token.
  std::optional<std::expected<std::string, std::string>> outcome;
  bool finished = false;  // a token arrived, or the wait ended: no connection is served further
  bool timed_out = false;
};

// The next connection, close-on-exec; none when the one that was pending has gone meanwhile.
asio::awaitable<std::expected<std::optional<tcp::socket>, std::string>> next_connection(Wait& wait) {
  error_code ec;
  co_await wait.acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(error_text(ec));
  auto taken = platform::accept_pending(wait.acceptor.native_handle());
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  if (!*taken) co_return std::optional<tcp::socket>();
  tcp::socket socket(wait.acceptor.get_executor());
  socket.assign(tcp::v4(), (*taken)->release(), ec);
  if (ec) co_return std::unexpected(error_text(ec));
  co_return std::optional<tcp::socket>(std::move(socket));
}

// "GET /start" (any method, any query): the browser's first request.
bool asks_for_start(std::string_view request) {
  const std::string text = util::to_utf8_lossy(request);
  const std::string_view target = second_word(first_line(text));
  return target.substr(0, target.find('?')) == kStartPath;
}

// Answers another user's connection without reading it, then waits for the client to close: a
// close with its request unread would reset the connection and could take the answer with it.
asio::awaitable<void> refuse(Wait& wait, Connection& c) {
  error_code ec;
  const std::string reply = callback_reply(CallbackPage::Forbidden);
  co_await asio::async_write(c.socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || wait.finished || wait.lingering >= kLingeringRefusals) co_return;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  ++wait.lingering;
  std::array<char, 1024> ignored;
  while (!ec && !wait.finished)
    co_await c.socket.async_read_some(asio::buffer(ignored), asio::redirect_error(asio::use_awaitable, ec));
  --wait.lingering;
}

// Reads one request and answers it. The first token on the callback path ends the wait: it is
// saved before the browser is answered, so that the page it shows tells the truth.
asio::awaitable<void> answer(Wait& wait, Connection& c) {
  error_code ec;
  std::array<char, kCallbackReadLimit> buffer;
  const std::size_t n =
      co_await c.socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  if (wait.finished || (ec && ec != asio::error::eof)) co_return;
  const std::string_view request(buffer.data(), ec ? 0 : n);
  const auto token = callback_token(request, wait.path);
  if (!token) {
    const std::string reply =
        asks_for_start(request) ? redirect_reply(wait.sign_in) : callback_reply(CallbackPage::NoToken);
    co_await asio::async_write(c.socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  // From here on the limit no longer applies, and no other connection brings a token.
  wait.finished = true;
  wait.timer.cancel();
  auto saved = save_token(wait.app, *token);
  // A browser that went away changes nothing: the reply is a courtesy.
  const std::string reply = callback_reply(saved ? CallbackPage::Done : CallbackPage::NotSaved);
  co_await asio::async_write(c.socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  if (saved)
    wait.outcome = std::move(*token);
  else
    wait.outcome = std::unexpected(std::move(saved.error()));
  wait.finish();
}

asio::awaitable<void> serve(std::shared_ptr<Wait> wait, std::shared_ptr<Connection> c, bool same_user) {
  c->limit.expires_after(wait->connection_limit);
  c->limit.async_wait([c](const error_code& ec) {
    if (ec) return;
    error_code ignored;
    c->socket.close(ignored);
  });
  if (same_user)
    co_await answer(*wait, *c);
  else
    co_await refuse(*wait, *c);
  c->close();
  wait->connections.erase(c);
}

// Takes connections until one brings a token, serving each beside the others. A connection that
// fails or stays silent is closed and the wait goes on.
asio::awaitable<std::expected<std::string, std::string>> serve_callbacks(std::shared_ptr<Wait> wait) {
  const auto strand = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await next_connection(*wait);
    if (wait->outcome) co_return std::move(*wait->outcome);
    if (wait->timed_out) co_return std::unexpected(std::string(kLoginTimeoutError));
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next || wait->finished) continue;
    auto same_user = platform::peer_is_same_user((*next)->native_handle());
    if (!same_user)
      log::warn(log::kProgramTarget, "a sign-in callback connection is refused: its user cannot be told ({})",
                same_user.error());
    auto c = std::make_shared<Connection>(std::move(**next));
    wait->connections.insert(c);
    asio::co_spawn(strand, serve(wait, c, same_user && *same_user), asio::detached);
  }
}

asio::awaitable<std::expected<std::string, std::string>> wait_for_callback(std::shared_ptr<Wait> wait,
                                                                           std::chrono::milliseconds limit) {
  wait->timer.expires_after(limit);
  wait->timer.async_wait([wait](const error_code& ec) {
    if (ec || wait->finished) return;
    wait->timed_out = true;
    wait->finish();
  });
  auto result = co_await serve_callbacks(wait);
  wait->finish();
  co_return result;
}

}  // namespace

std::string callback_reply(CallbackPage page) {
  std::string_view status, message;
  switch (page) {
    case CallbackPage::Done:
      status = "200 OK";
      message = "<h2>Готово ✓</h2><p>Вернись в приложение VELMORA. Это окно можно закрыть.</p>";
      break;
    case CallbackPage::NoToken:
      status = "400 Bad Request";
      message = "<h2>Нет токена</h2><p>Повтори вход из приложения.</p>";
      break;
    case CallbackPage::NotSaved:
      status = "500 Internal Server Error";
      message = "<h2>Вход не завершён</h2><p>Не удалось сохранить токен. Повтори вход из приложения.</p>";
      break;
    case CallbackPage::Forbidden:
      status = "403 Forbidden";
      message = "<h2>Нет доступа</h2><p>Вход завершает только пользователь, запустивший приложение.</p>";
      break;
  }
  const std::size_t length = kPageStart.size() + message.size() + kPageEnd.size();
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: "
      "{}\r\n\r\n{}{}{}",
      status, length, kPageStart, message, kPageEnd);
}

std::string callback_path(std::string_view secret) { return "/cb/" + std::string(secret); }

std::optional<std::string> callback_token(std::string_view request, std::string_view callback_path) {
  const std::string text = util::to_utf8_lossy(request);
  const std::string_view target = second_word(first_line(text));
  if (!starts_with_secret(target, callback_path)) return std::nullopt;
  constexpr std::string_view kKey = "token=";
  const auto key = target.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  std::string_view value = target.substr(key + kKey.size());
  value = value.substr(0, value.find('&'));
  std::string token = util::to_utf8_lossy(percent_decode(value));
  if (token.empty()) return std::nullopt;
  return token;
}

std::string sign_in_address(std::string_view ws_url, std::uint16_t port, std::string_view callback_path) {
  return fmt::format("https://{}/desktop-auth?cb={}", wsclient::service_host(ws_url),
                     percent_encode(fmt::format("http://127.0.0.1:{}{}", port, callback_path)));
}

std::string start_address(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}{}", port, kStartPath);
}

std::string redirect_reply(std::string_view location) {
  // Not kept by the browser, and not named to the service as where the browser came from.
  return fmt::format(
      "HTTP/1.1 302 Found\r\nLocation: {}\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
      "Connection: close\r\nContent-Length: 0\r\n\r\n",
      location);
}

asio::awaitable<std::expected<void, std::string>> runtime_login(host::AppHandle& app,
                                                                wsclient::Runtime runtime,
                                                                LoginOptions options) {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto wait = std::make_shared<Wait>(strand, app, options.connection_limit);
  auto listener = platform::listen_loopback();
  if (!listener) co_return std::unexpected("bind loopback: " + listener.error());
  error_code ec;
  wait->acceptor.assign(tcp::v4(), listener->release(), ec);
  if (ec) co_return std::unexpected("bind loopback: " + error_text(ec));
  const auto local = wait->acceptor.local_endpoint(ec);
  if (ec) co_return std::unexpected(error_text(ec));
  // Only the browser that was handed the address can know it: a web page that finds the port
  // cannot finish the sign-in with a token of its own. Never logged, and never on a command line:
  // the browser is started with the start address, which only the same user is answered on.
  auto secret = new_secret();
  if (!secret) co_return std::unexpected(std::move(secret.error()));
  wait->path = callback_path(*secret);
  wait->sign_in = sign_in_address(runtime.ws_url(), local.port(), wait->path);

  if (auto opened = options.open_browser(start_address(local.port())); !opened)
    co_return std::unexpected(std::move(opened.error()));

  auto token = co_await asio::co_spawn(strand, wait_for_callback(wait, options.limit), asio::use_awaitable);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The link gets the token as it came; the file holds it trimmed.
  co_await wsclient::restart(app, std::move(runtime), std::move(*token));
  co_return std::expected<void, std::string>{};
}

}  // namespace velmora::runtime
