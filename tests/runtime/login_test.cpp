#include "commands/runtime/login.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands/remote/methods.h"
#include "http_client.h"
#include "runtime_fixture.h"
#include "support/env_guard.h"
#include "support/fake_app.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace velmora::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace asio = testing::asio;

const std::string kPageStart =
    "<!doctype html><meta charset=utf-8><body style='font-family:sans-serif;background:#0b0d12;color:#e8ebf0;"
    "text-align:center;padding-top:80px'>";

std::string reply(std::string_view status, std::size_t length, std::string_view message) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n" + kPageStart + std::string(message) + "</body>";
}

const std::string kDoneReply =
    reply("200 OK", 269, "<h2>Готово ✓</h2><p>Вернись в приложение VELMORA. Это окно можно закрыть.</p>");
const std::string kNoTokenReply =
    reply("400 Bad Request", 232, "<h2>Нет токена</h2><p>Повтори вход из приложения.</p>");
const std::string kNotSavedReply =
    reply("500 Internal Server Error", 294,
          "<h2>Вход не завершён</h2><p>Не удалось сохранить токен. Повтори вход из приложения.</p>");

std::size_t body_length(const std::string& reply) { return reply.size() - reply.find("\r\n\r\n") - 4; }

TEST(CallbackReply, BodiesMatchTheirContentLength) {
  EXPECT_EQ(callback_reply(CallbackPage::Done), kDoneReply);
  EXPECT_EQ(callback_reply(CallbackPage::NoToken), kNoTokenReply);
  EXPECT_EQ(callback_reply(CallbackPage::NotSaved), kNotSavedReply);
  EXPECT_EQ(body_length(kDoneReply), 269u);
  EXPECT_EQ(body_length(kNoTokenReply), 232u);
  EXPECT_EQ(body_length(kNotSavedReply), 294u);
}

TEST(CallbackToken, TakesTheValueAfterTokenInTheTarget) {
  struct Case {
    std::string_view request;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"GET /cb?token=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "abc"},
      {"GET /cb?token=abc&state=1 HTTP/1.1\r\n", "abc"},
      {"GET /any/path?a=1&token=abc", "abc"},
      {"POST /cb?mytoken=abc HTTP/1.1", "abc"},
      {"GET /cb?token=a+b%2B%41%e2%9c%93 HTTP/1.1", "a b+A✓"},
      {"GET /cb?token=%zz%4g%4 HTTP/1.1", "%zz%4g%4"},
      {"GET /cb?token=%FFx HTTP/1.1", "\uFFFDx"},
      {"GET /cb?token=+ab+ HTTP/1.1", " ab "},
      {"  GET \t /cb?token=abc   HTTP/1.1", "abc"},
      {"GET\u3000/cb?token=abc\u00a0HTTP/1.1", "abc"},
      {"GET /cb?token=abc\r", "abc"},
      {"\xff\xfe /cb?token=abc HTTP/1.1", "abc"},
      {"GET /cb?token=abc\xff HTTP/1.1", "abc\uFFFD"},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /cb?token= HTTP/1.1", std::nullopt},
      {"GET /cb?token=&token=abc HTTP/1.1", std::nullopt},
      {"GET /cb HTTP/1.1\r\nCookie: token=abc\r\n\r\n", std::nullopt},
      {"token=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(callback_token(c.request), c.token) << c.request;
}

TEST(SignInAddress, CarriesTheEncodedCallbackToTheServiceHost) {
  EXPECT_EQ(sign_in_address("wss://svc.example:8443/api/v1/desktop/runtime/ws", 43127),
            "https://svc.example:8443/desktop-auth?cb=http%3A%2F%2F127.0.0.1%3A43127%2Fcb");
}

// What a sign-in's browser was handed.
struct Opened {
  std::string address;
  std::uint16_t port = 0;
};

// Runs runtime_login with a browser that is a thread issuing the callback requests itself.
std::expected<void, std::string> sign_in_with(testing::FakeApp& app, const wsclient::Runtime& runtime,
                                              const std::function<void(std::uint16_t)>& browser,
                                              Opened& opened, std::chrono::milliseconds limit = kLoginLimit) {
  std::thread browser_thread;
  LoginOptions options{[&](const std::string& address) -> std::expected<void, std::string> {
                         opened = {address, testing::callback_port(address)};
                         browser_thread = std::thread([&browser, port = opened.port] {
                           try {
                             browser(port);
                           } catch (const std::exception& e) {
                             ADD_FAILURE() << "browser: " << e.what();
                           }
                         });
                         return {};
                       },
                       limit};
  auto result = testing::run_sync(runtime_login(app, runtime, std::move(options)));
  if (browser_thread.joinable()) browser_thread.join();
  return result;
}

// A sign-in against a service that is never reached; the link is stopped again at the end.
class SignIn {
 public:
  explicit SignIn(std::optional<fs::path> config) : app(testing::kept_alive(new testing::FakeApp(std::move(config)))) {}
  SignIn() : app(testing::kept_alive(new testing::FakeApp(dir / "ru.velmora.desktop"))) {}
  ~SignIn() {
    // A loop that was started is stopped in its pause after the refused attempt, not while it is
    // setting up a connection that the ending process would tear down under it.
    if (!app.events().empty())
      app.wait_for([](const std::vector<testing::Event>& events) {
        return events.back().payload.find(R"("state":"disconnected")") != std::string::npos;
      });
    testing::run_sync(wsclient::restart(app, runtime, std::nullopt));
  }

  std::expected<void, std::string> run(const std::function<void(std::uint16_t)>& browser,
                                       std::chrono::milliseconds limit = kLoginLimit) {
    return sign_in_with(app, runtime, browser, opened, limit);
  }

  std::optional<std::string> file() const {
    std::ifstream in(dir / "ru.velmora.desktop" / "runtime_token.txt", std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  testing::TempDir dir;
  // Leaked: an aborted loop may still be finishing when the test ends.
  testing::FakeApp& app;
  wsclient::Runtime runtime{"wss://127.0.0.1:9/api/v1/desktop/runtime/ws", remote::handle_call};
  Opened opened;
};

TEST(RuntimeLogin, AnswersRequestsWithoutTokenAndTakesTheFirstToken) {
  SignIn sign_in;
  std::vector<std::string> replies;
  auto result = sign_in.run([&](std::uint16_t port) {
    replies.push_back(testing::http_exchange(port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    replies.push_back(testing::http_exchange(port, "GET /cb?token=&state=1 HTTP/1.1\r\n\r\n"));
    replies.push_back(testing::http_exchange(port, ""));
    replies.push_back(testing::http_exchange(
        port, "GET /other?x=1&token=+ab%41c%2B%zz+&state=9 HTTP/1.1\r\nHost: h\r\n\r\n"));
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(sign_in.opened.address, "https://127.0.0.1:9/desktop-auth?cb=http%3A%2F%2F127.0.0.1%3A" +
                                        std::to_string(sign_in.opened.port) + "%2Fcb");
  EXPECT_EQ(replies, (std::vector{kNoTokenReply, kNoTokenReply, kNoTokenReply, kDoneReply}));
  EXPECT_EQ(sign_in.file(), "abAc+%zz");
  EXPECT_TRUE(testing::port_refuses(sign_in.opened.port));
  const auto statuses = sign_in.app.events_named("runtime:status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses[0].payload,
            R"({"state":"connecting","url":"wss://127.0.0.1:9/api/v1/desktop/runtime/ws","owner_key":null,)"
            R"("email":null,"message":null,"last_activity_ms":null,"reconnect_attempts":0})");
}

TEST(RuntimeLogin, ExaminesOnlyTheFirst4096Bytes) {
  SignIn sign_in;
  // "GET /cb?" (8 bytes), padding, "&token=" (7 bytes): the token begins at byte 4046.
  const std::string cut =
      "GET /cb?" + std::string(4031, 'p') + "&token=" + std::string(200, 't') + " HTTP/1.1";
  const std::string beyond = "GET /cb?" + std::string(4100, 'p') + "&token=unseen HTTP/1.1\r\n\r\n";
  auto result = sign_in.run([&](std::uint16_t port) {
    // Unread request bytes make the close a reset, so these replies may be lost; the file tells.
    testing::http_exchange(port, beyond);
    testing::http_exchange(port, cut);
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(sign_in.file(), std::string(50, 't'));
}

TEST(RuntimeLogin, AFailedSaveAnswersTheBrowserWithTheError) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  SignIn sign_in(dir / "file" / "ru.velmora.desktop");
  std::string page;
  auto result = sign_in.run(
      [&](std::uint16_t port) { page = testing::http_exchange(port, "GET /cb?token=abc HTTP/1.1\r\n\r\n"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "mkdir " + (dir / "file" / "ru.velmora.desktop").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(page, kNotSavedReply);
  EXPECT_TRUE(testing::port_refuses(sign_in.opened.port));
  EXPECT_TRUE(sign_in.app.events().empty());
}

TEST(RuntimeLogin, GivesUpAfterTheLimitAndClosesListenerAndConnection) {
  SignIn sign_in;
  std::string silent_reply = "unset";
  auto result = sign_in.run(
      [&](std::uint16_t port) {
        // Connects but never sends: the limit must still end the wait and close this connection.
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::address_v4::loopback(), port});
        silent_reply.clear();
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(silent_reply), ec);
      },
      200ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "истёк таймаут входа (5 мин)");
  EXPECT_EQ(silent_reply, "");
  EXPECT_TRUE(testing::port_refuses(sign_in.opened.port));
  EXPECT_EQ(sign_in.file(), std::nullopt);
}

TEST(RuntimeLogin, TimesOutWithoutAnyRequest) {
  SignIn sign_in;
  auto result = sign_in.run([](std::uint16_t) {}, 50ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "истёк таймаут входа (5 мин)");
  EXPECT_TRUE(testing::port_refuses(sign_in.opened.port));
}

TEST(RuntimeLogin, ABrowserThatCannotBeOpenedEndsTheCommand) {
  SignIn sign_in;
  std::uint16_t port = 0;
  LoginOptions options{[&](const std::string& address) -> std::expected<void, std::string> {
    port = testing::callback_port(address);
    return std::unexpected(std::string("не удалось открыть браузер: No such file or directory (os error 2)"));
  }};
  auto result = testing::run_sync(runtime_login(sign_in.app, sign_in.runtime, std::move(options)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "не удалось открыть браузер: No such file or directory (os error 2)");
  ASSERT_NE(port, 0);
  EXPECT_TRUE(testing::port_refuses(port));
}

using testing::RuntimeCommandsTest;

TEST_F(RuntimeCommandsTest, SignInHandsTheTokenAsReceivedToTheLinkAndTrimmedToTheFile) {
  Opened opened;
  auto result = sign_in_with(
      app_, *runtime_,
      [](std::uint16_t port) {
        testing::http_exchange(port, "GET /cb?token=+tok%2Dlogin+ HTTP/1.1\r\n\r\n");
      },
      opened);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(opened.address.substr(0, opened.address.find("?")),
            "https://localhost:" + std::to_string(service_->port()) + "/desktop-auth");
  wait_message("connected");
  EXPECT_EQ(registered_token(1), " tok-login ");
  EXPECT_EQ(file_text(), "tok-login");
  EXPECT_EQ(invoke("runtime_has_token"), "true");
}

// The page's road: the command through the registry, the system opener and a stand-in "xdg-open"
// that follows the callback address like a browser would.
TEST_F(RuntimeCommandsTest, TheCommandSignsInThroughTheSystemOpener) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/bash\n"
                                     "cb=\"${1#*\\?cb=}\"\n"
                                     "cb=\"$(printf '%b' \"${cb//%/\\\\x}\")\"\n"
                                     "port=\"${cb#http://127.0.0.1:}\"\n"
                                     "port=\"${port%/cb}\"\n"
                                     "exec 3<>\"/dev/tcp/127.0.0.1/$port\"\n"
                                     "printf 'GET /cb?token=tok-browser HTTP/1.1\\r\\n\\r\\n' >&3\n"
                                     "cat <&3 > /dev/null\n";
  fs::permissions(bin / "xdg-open", fs::perms(0755));
  const testing::EnvGuard path("PATH", bin.string() + ":/usr/bin:/bin");

  EXPECT_EQ(invoke("runtime_login"), "null");
  wait_message("connected");
  EXPECT_EQ(registered_token(1), "tok-browser");
  EXPECT_EQ(file_text(), "tok-browser");
}

}  // namespace
}  // namespace velmora::runtime
