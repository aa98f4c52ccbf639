#include "commands/runtime/login.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "commands/runtime/percent.h"
#include "commands/runtime/token_store.h"
#include "commands/runtime/white_space.h"
#include "platform/error.h"
#include "platform/loopback.h"
#include "platform/random.h"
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

// What the wait and the timers that limit it share; lives until all of them are done with it.
struct Wait {
  explicit Wait(const asio::strand<asio::any_io_executor>& strand)
      : acceptor(strand), timer(strand), connection_timer(strand) {}

  // Closes the listener and any connection; the timers do nothing after this.
  void finish() {
    finished = true;
    timer.cancel();
    close_connection();
    error_code ignored;
    acceptor.close(ignored);
  }

  void close_connection() {
    connection_timer.cancel();
    error_code ignored;
    if (connection) connection->close(ignored);
  }

  tcp::acceptor acceptor;
  asio::steady_timer timer;
  asio::steady_timer connection_timer;
  std::optional<tcp::socket> connection;
  std::uint64_t connections = 0;  // tells the connection timer which connection it was set for
  bool finished = false;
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

// Serves callback requests one at a time until one for the callback path carries a token. The
// token is saved before the browser is answered, so that the page it shows tells the truth. A
// connection that fails or stays silent is closed and the wait goes on.
asio::awaitable<std::expected<std::string, std::string>> serve_callbacks(
    std::shared_ptr<Wait> wait, const host::AppHandle& app, std::string path,
    std::chrono::milliseconds connection_limit) {
  const auto timed_out = [] { return std::unexpected(std::string(kLoginTimeoutError)); };
  for (;;) {
    auto next = co_await next_connection(*wait);
    if (wait->timed_out) co_return timed_out();
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) continue;
    wait->connection = std::move(**next);
    const std::uint64_t serial = ++wait->connections;
    wait->connection_timer.expires_after(connection_limit);
    wait->connection_timer.async_wait([wait, serial](const error_code& ec) {
      if (ec || wait->finished || wait->connections != serial || !wait->connection) return;
      error_code ignored;
      wait->connection->close(ignored);
    });

    error_code ec;
    std::array<char, kCallbackReadLimit> buffer;
    const std::size_t n = co_await wait->connection->async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (wait->timed_out) co_return timed_out();
    if (ec && ec != asio::error::eof) {
      wait->close_connection();
      continue;
    }

    const auto token = callback_token(std::string_view(buffer.data(), ec ? 0 : n), path);
    std::expected<void, std::string> saved;
    if (token) {
      // From here on the limit no longer applies: the token has arrived.
      wait->timer.cancel();
      wait->finished = true;
      saved = save_token(app, *token);
    }
    const auto page = !token ? CallbackPage::NoToken : saved ? CallbackPage::Done : CallbackPage::NotSaved;
    // A browser that went away changes nothing: the reply is a courtesy.
    const std::string reply = callback_reply(page);
    co_await asio::async_write(*wait->connection, asio::buffer(reply),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (token) {
      wait->finish();
      if (!saved) co_return std::unexpected(std::move(saved.error()));
      co_return *token;
    }
    wait->close_connection();
    if (wait->timed_out) co_return timed_out();
  }
}

asio::awaitable<std::expected<std::string, std::string>> wait_for_callback(
    std::shared_ptr<Wait> wait, std::chrono::milliseconds limit, std::chrono::milliseconds connection_limit,
    const host::AppHandle& app, std::string path) {
  wait->timer.expires_after(limit);
  wait->timer.async_wait([wait](const error_code& ec) {
    if (ec || wait->finished) return;
    wait->timed_out = true;
    wait->finish();
  });
  auto result = co_await serve_callbacks(wait, app, std::move(path), connection_limit);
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

asio::awaitable<std::expected<void, std::string>> runtime_login(host::AppHandle& app,
                                                                wsclient::Runtime runtime,
                                                                LoginOptions options) {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto wait = std::make_shared<Wait>(strand);
  auto listener = platform::listen_loopback();
  if (!listener) co_return std::unexpected("bind loopback: " + listener.error());
  error_code ec;
  wait->acceptor.assign(tcp::v4(), listener->release(), ec);
  if (ec) co_return std::unexpected("bind loopback: " + error_text(ec));
  const auto local = wait->acceptor.local_endpoint(ec);
  if (ec) co_return std::unexpected(error_text(ec));
  // Only the browser that was handed the address can know it: another local user, or a web page
  // that finds the port, cannot finish the sign-in with a token of its own. Never logged.
  auto secret = new_secret();
  if (!secret) co_return std::unexpected(std::move(secret.error()));
  std::string path = callback_path(*secret);

  if (auto opened = options.open_browser(sign_in_address(runtime.ws_url(), local.port(), path)); !opened)
    co_return std::unexpected(std::move(opened.error()));

  auto waiting = wait_for_callback(wait, options.limit, options.connection_limit, app, std::move(path));
  auto token = co_await asio::co_spawn(strand, std::move(waiting), asio::use_awaitable);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The link gets the token as it came; the file holds it trimmed.
  co_await wsclient::restart(app, std::move(runtime), std::move(*token));
  co_return std::expected<void, std::string>{};
}

}  // namespace velmora::runtime
