#include "commands/runtime/login.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/remote/methods.h"
#include "http_client.h"
#include "runtime_fixture.h"
#include "support/env_guard.h"
#include "support/eventually.h"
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
const std::string kForbiddenReply =
    reply("403 Forbidden", 295,
          "<h2>Нет доступа</h2><p>Вход завершает только пользователь, запустивший приложение.</p>");

std::size_t body_length(const std::string& reply) { return reply.size() - reply.find("\r\n\r\n") - 4; }

TEST(CallbackReply, BodiesMatchTheirContentLength) {
  EXPECT_EQ(callback_reply(CallbackPage::Done), kDoneReply);
  EXPECT_EQ(callback_reply(CallbackPage::NoToken), kNoTokenReply);
  EXPECT_EQ(callback_reply(CallbackPage::NotSaved), kNotSavedReply);
  EXPECT_EQ(callback_reply(CallbackPage::Forbidden), kForbiddenReply);
  EXPECT_EQ(body_length(kDoneReply), 269u);
  EXPECT_EQ(body_length(kNoTokenReply), 232u);
  EXPECT_EQ(body_length(kNotSavedReply), 294u);
  EXPECT_EQ(body_length(kForbiddenReply), 295u);
}

TEST(CallbackToken, TakesTheValueAfterTokenInATargetOnTheCallbackPath) {
  const std::string path = callback_path("0123abcd");
  struct Case {
    std::string_view request;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"GET /cb/0123abcd?token=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "abc"},
      {"GET /cb/0123abcd?token=abc&state=1 HTTP/1.1\r\n", "abc"},
      {"GET /cb/0123abcd?a=1&token=abc", "abc"},
      {"POST /cb/0123abcd?mytoken=abc HTTP/1.1", "abc"},
      {"GET /cb/0123abcd?token=a+b%2B%41%e2%9c%93 HTTP/1.1", "a b+A✓"},
      {"GET /cb/0123abcd?token=%zz%4g%4 HTTP/1.1", "%zz%4g%4"},
      {"GET /cb/0123abcd?token=%FFx HTTP/1.1", "\uFFFDx"},
      {"GET /cb/0123abcd?token=+ab+ HTTP/1.1", " ab "},
      {"  GET \t /cb/0123abcd?token=abc   HTTP/1.1", "abc"},
      {"GET\u3000/cb/0123abcd?token=abc\u00a0HTTP/1.1", "abc"},
      {"GET /cb/0123abcd?token=abc\r", "abc"},
      {"\xff\xfe /cb/0123abcd?token=abc HTTP/1.1", "abc"},
      {"GET /cb/0123abcd?token=abc\xff HTTP/1.1", "abc\uFFFD"},
      {"GET /cb/0123abcd HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /cb/0123abcd?token= HTTP/1.1", std::nullopt},
      {"GET /cb/0123abcd?token=&token=abc HTTP/1.1", std::nullopt},
      {"GET /cb/0123abcd HTTP/1.1\r\nCookie: token=abc\r\n\r\n", std::nullopt},
      // Without the secret, or with another one, no token counts.
      {"GET /cb?token=abc HTTP/1.1", std::nullopt},
      {"GET /cb/?token=abc HTTP/1.1", std::nullopt},
      {"GET /cb/0123abc?token=abc HTTP/1.1", std::nullopt},
      {"GET /cb/0123abce?token=abc HTTP/1.1", std::nullopt},
      {"GET /CB/0123ABCD?token=abc HTTP/1.1", std::nullopt},
      {"GET /any/path?a=1&token=abc", std::nullopt},
      {"GET /x?cb=/cb/0123abcd&token=abc HTTP/1.1", std::nullopt},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", std::nullopt},
      {"/cb/0123abcd?token=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(callback_token(c.request, path), c.token) << c.request;
}

TEST(SignInAddress, CarriesTheEncodedCallbackToTheServiceHost) {
  EXPECT_EQ(sign_in_address("wss://svc.example:8443/api/v1/desktop/runtime/ws", 43127, callback_path("00ff")),
            "https://svc.example:8443/desktop-auth?cb=http%3A%2F%2F127.0.0.1%3A43127%2Fcb%2F00ff");
}

// What a sign-in's browser was handed, and where that led it.
struct Opened {
  std::string address;  // the start address
  std::string sign_in;  // the service's sign-in page that the start address sent it on to
  testing::Callback callback;
};

// Runs runtime_login with a browser that is a thread issuing the requests itself: it follows the
// start address to the sign-in page, whose callback it is then handed.
std::expected<void, std::string> sign_in_with(testing::FakeApp& app, const wsclient::Runtime& runtime,
                                              const std::function<void(const testing::Callback&)>& browser,
                                              Opened& opened, LoginOptions options = {}) {
  std::thread browser_thread;
  options.open_browser = [&](const std::string& address) -> std::expected<void, std::string> {
    opened.address = address;
    browser_thread = std::thread([&browser, &opened] {
      try {
        opened.sign_in = testing::follow_start(opened.address);
        opened.callback = testing::callback_of(opened.sign_in);
        browser(opened.callback);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "browser: " << e.what();
      }
    });
    return {};
  };
  auto result = testing::run_sync(runtime_login(app, runtime, std::move(options)));
  if (browser_thread.joinable()) browser_thread.join();
  return result;
}

// A sign-in against a service that is never reached; the link is stopped again at the end.
class SignIn {
 public:
  explicit SignIn(std::optional<fs::path> config)
      : app(testing::kept_alive(new testing::FakeApp(std::move(config)))) {}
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

  std::expected<void, std::string> run(const std::function<void(const testing::Callback&)>& browser,
                                       LoginOptions options = {}) {
    return sign_in_with(app, runtime, browser, opened, std::move(options));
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

LoginOptions with_limits(std::chrono::milliseconds limit,
                         std::chrono::milliseconds connection_limit = kCallbackConnectionLimit) {
  LoginOptions options;
  options.limit = limit;
  options.connection_limit = connection_limit;
  return options;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

TEST(RuntimeLogin, AnswersRequestsWithoutTokenAndTakesTheFirstToken) {
  SignIn sign_in;
  std::vector<std::string> replies;
  auto result = sign_in.run([&](const testing::Callback& cb) {
    replies.push_back(testing::http_exchange(cb.port, get("/favicon.ico")));
    replies.push_back(testing::http_exchange(cb.port, get(cb.path + "?token=&state=1")));
    replies.push_back(testing::http_exchange(cb.port, ""));
    replies.push_back(testing::http_exchange(cb.port, get(cb.path + "?x=1&token=+ab%41c%2B%zz+&state=9")));
  });
  ASSERT_TRUE(result) << result.error();
  const std::string& path = sign_in.opened.callback.path;
  // The secret never stands on the browser's command line: the start address leads it on.
  const std::string port = std::to_string(sign_in.opened.callback.port);
  EXPECT_EQ(sign_in.opened.address, "http://127.0.0.1:" + port + "/start");
  EXPECT_EQ(sign_in.opened.sign_in, "https://127.0.0.1:9/desktop-auth?cb=http%3A%2F%2F127.0.0.1%3A" + port +
                                        "%2Fcb%2F" + path.substr(4));
  // 128 random bits, in hexadecimal.
  EXPECT_EQ(path.size(), 4u + 32u) << path;
  EXPECT_EQ(path.find_first_not_of("0123456789abcdef", 4), std::string::npos) << path;
  EXPECT_EQ(replies, (std::vector{kNoTokenReply, kNoTokenReply, kNoTokenReply, kDoneReply}));
  EXPECT_EQ(sign_in.file(), "abAc+%zz");
  EXPECT_TRUE(testing::port_refuses(sign_in.opened.callback.port));
  const auto statuses = sign_in.app.events_named("runtime:status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses[0].payload,
            R"({"state":"connecting","url":"wss://127.0.0.1:9/api/v1/desktop/runtime/ws","owner_key":null,)"
            R"("email":null,"message":null,"last_activity_ms":null,"reconnect_attempts":0})");
}

// Another local user, or a web page that finds the port, knows the port but not the secret.
TEST(RuntimeLogin, OnlyTheCallbackPathWithTheSecretFinishesTheSignIn) {
  SignIn sign_in;
  std::vector<std::string> replies;
  std::string first_path;
  auto result = sign_in.run([&](const testing::Callback& cb) {
    first_path = cb.path;
    std::string other_secret = cb.path;
    other_secret.back() = other_secret.back() == '0' ? '1' : '0';
    for (const std::string& target : std::vector<std::string>{
             "/cb?token=OTHER", "/cb/?token=OTHER", "/?token=OTHER", other_secret + "?token=OTHER",
             cb.path.substr(0, cb.path.size() - 1) + "?token=OTHER", "/x?cb=" + cb.path + "&token=OTHER"})
      replies.push_back(testing::http_exchange(cb.port, get(target)));
    replies.push_back(testing::http_exchange(cb.port, get(cb.path + "?token=mine")));
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(replies, (std::vector{kNoTokenReply, kNoTokenReply, kNoTokenReply, kNoTokenReply, kNoTokenReply,
                                  kNoTokenReply, kDoneReply}));
  EXPECT_EQ(sign_in.file(), "mine");

  // Each sign-in has a secret of its own.
  SignIn again;
  auto second = again.run(
      [](const testing::Callback& cb) { testing::http_exchange(cb.port, get(cb.path + "?token=t")); });
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(again.opened.callback.path, first_path);
}

TEST(RuntimeLogin, ASilentConnectionIsClosedAfterItsLimitAndTheWaitGoesOn) {
  SignIn sign_in;
  std::string silent_got = "unset", reply;
  boost::system::error_code silent_end;
  auto result = sign_in.run(
      [&](const testing::Callback& cb) {
        // Connects first and never sends; the browser's request queues up behind it.
        asio::io_context io;
        asio::ip::tcp::socket silent(io);
        silent.connect({asio::ip::address_v4::loopback(), cb.port});
        std::thread browser([&] { reply = testing::http_exchange(cb.port, get(cb.path + "?token=late")); });
        silent_got.clear();
        asio::read(silent, asio::dynamic_buffer(silent_got), silent_end);
        browser.join();
      },
      with_limits(20s, 300ms));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(silent_end, asio::error::eof);
  EXPECT_EQ(silent_got, "");
  EXPECT_EQ(reply, kDoneReply);
  EXPECT_EQ(sign_in.file(), "late");
}

TEST(RuntimeLogin, AConnectionThatFailsIsClosedAndTheWaitGoesOn) {
  SignIn sign_in;
  auto result = sign_in.run([&](const testing::Callback& cb) {
    // Reset before anything is sent: the listener reads "connection reset" from it.
    for (int i = 0; i < 3; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket socket(io);
      socket.connect({asio::ip::address_v4::loopback(), cb.port});
      socket.set_option(asio::socket_base::linger(true, 0));
      socket.close();
    }
    testing::http_exchange(cb.port, get(cb.path + "?token=after-reset"));
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(sign_in.file(), "after-reset");
}

// The descriptor of this process that is the TCP socket with the local port `local` (and the
// remote port `remote`; 0 for the listener); -1 when there is none.
int socket_fd(std::uint16_t local, std::uint16_t remote) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  std::string inode;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> node;
    const auto port_of = [](const std::string& address) {
      return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (port_of(local_address) == local && port_of(remote_address) == remote) inode = node;
  }
  if (inode.empty()) return -1;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string() == "socket:[" + inode + "]")
      return std::stoi(entry.path().filename().string());
  }
  return -1;
}

TEST(RuntimeLogin, ListenerAndConnectionsAreCloseOnExec) {
  SignIn sign_in;
  int listener_flags = -1, connection_flags = -1;
  auto result = sign_in.run([&](const testing::Callback& cb) {
    listener_flags = fcntl(socket_fd(cb.port, 0), F_GETFD);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), cb.port});
    int fd = -1;
    EXPECT_TRUE(
        testing::eventually([&] { return (fd = socket_fd(cb.port, socket.local_endpoint().port())) >= 0; }));
    connection_flags = fcntl(fd, F_GETFD);
    std::string request = get(cb.path + "?token=t");
    asio::write(socket, asio::buffer(request));
    // Open until the answer, as a browser keeps it: the sign-in asks the kernel who holds the other
    // end, and a socket closed before the sign-in got to ask holds nobody.
    std::string reply;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(listener_flags, FD_CLOEXEC);
  EXPECT_EQ(connection_flags, FD_CLOEXEC);
}

TEST(RuntimeLogin, ExaminesOnlyTheFirst4096Bytes) {
  SignIn sign_in;
  // "GET ", the path (36 bytes), "?", padding, "&token=" (7 bytes): the token begins at byte 4046.
  const std::string cut = "?" + std::string(3998, 'p') + "&token=" + std::string(200, 't') + " HTTP/1.1";
  const std::string beyond = "?" + std::string(4100, 'p') + "&token=unseen HTTP/1.1\r\n\r\n";
  auto result = sign_in.run([&](const testing::Callback& cb) {
    // Unread request bytes make the close a reset, so these replies may be lost; the file tells.
    testing::http_exchange(cb.port, "GET " + cb.path + beyond);
    testing::http_exchange(cb.port, "GET " + cb.path + cut);
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(sign_in.file(), std::string(50, 't'));
}

TEST(RuntimeLogin, AFailedSaveAnswersTheBrowserWithTheError) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  SignIn sign_in(dir / "file" / "ru.velmora.desktop");
  std::string page;
  auto result = sign_in.run([&](const testing::Callback& cb) {
    page = testing::http_exchange(cb.port, get(cb.path + "?token=abc"));
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "mkdir " + (dir / "file" / "ru.velmora.desktop").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(page, kNotSavedReply);
  EXPECT_TRUE(testing::port_refuses(sign_in.opened.callback.port));
  EXPECT_TRUE(sign_in.app.events().empty());
}

TEST(RuntimeLogin, GivesUpAfterTheLimitAndClosesListenerAndConnection) {
  SignIn sign_in;
  std::string silent_reply = "unset";
  auto result = sign_in.run(
      [&](const testing::Callback& cb) {
        // Connects but never sends: the limit must still end the wait and close this connection.
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::address_v4::loopback(), cb.port});
        silent_reply.clear();
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(silent_reply), ec);
      },
      with_limits(200ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "истёк таймаут входа (5 мин)");
  EXPECT_EQ(silent_reply, "");
  EXPECT_TRUE(testing::port_refuses(sign_in.opened.callback.port));
  EXPECT_EQ(sign_in.file(), std::nullopt);
}

TEST(RuntimeLogin, TimesOutWithoutAnyRequest) {
  SignIn sign_in;
  auto result = sign_in.run([](const testing::Callback&) {}, with_limits(50ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "истёк таймаут входа (5 мин)");
  EXPECT_TRUE(testing::port_refuses(sign_in.opened.callback.port));
}

TEST(RuntimeLogin, ABrowserThatCannotBeOpenedEndsTheCommand) {
  SignIn sign_in;
  std::uint16_t port = 0;
  LoginOptions options{[&](const std::string& address) -> std::expected<void, std::string> {
    port = testing::port_of(address);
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
      [](const testing::Callback& cb) {
        testing::http_exchange(cb.port, get(cb.path + "?token=+tok%2Dlogin+"));
      },
      opened);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(opened.sign_in.substr(0, opened.sign_in.find("?")),
            "https://localhost:" + std::to_string(service_->port()) + "/desktop-auth");
  wait_message("connected");
  EXPECT_EQ(registered_token(1), " tok-login ");
  EXPECT_EQ(file_text(), "tok-login");
  EXPECT_EQ(invoke("runtime_has_token"), "true");
}

// A stand-in "xdg-open" in `bin` that acts as a browser: follows the start address to the sign-in
// page and requests its callback with `token`. It first waits (up to 20 s) for `wait_for` to exist
// when one is given, so that another program can watch it while it runs.
void stand_in_opener(const fs::path& bin, std::string_view token, const fs::path& wait_for = {}) {
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/bash\n"
                                     "for i in $(seq 200); do [ -z '"
                                  << wait_for.string() << "' ] || [ -e '" << wait_for.string()
                                  << "' ] && break; sleep 0.1; done\n"
                                     "rest=\"${1#http://127.0.0.1:}\"\n"
                                     "port=\"${rest%%/*}\"\n"
                                     "exec 3<>\"/dev/tcp/127.0.0.1/$port\"\n"
                                     "printf 'GET /start HTTP/1.1\\r\\n\\r\\n' >&3\n"
                                     "location=\"$(tr -d '\\r' <&3 | sed -n 's/^Location: //p')\"\n"
                                     "exec 3<&-\n"
                                     "cb=\"${location#*\\?cb=}\"\n"
                                     "cb=\"$(printf '%b' \"${cb//%/\\\\x}\")\"\n"
                                     "path=\"/${cb#http://127.0.0.1:*/}\"\n"
                                     "exec 3<>\"/dev/tcp/127.0.0.1/$port\"\n"
                                     "printf 'GET %s?token="
                                  << token
                                  << " HTTP/1.1\\r\\n\\r\\n' \"$path\" >&3\n"
                                     "cat <&3 > /dev/null\n";
  fs::permissions(bin / "xdg-open", fs::perms(0755));
}

// The page's road: the command through the registry, the system opener and a stand-in "xdg-open"
// that follows the start address like a browser would.
TEST_F(RuntimeCommandsTest, TheCommandSignsInThroughTheSystemOpener) {
  stand_in_opener(dir_ / "bin", "tok-browser");
  const testing::EnvGuard path("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");

  EXPECT_EQ(invoke("runtime_login"), "null");
  wait_message("connected");
  EXPECT_EQ(registered_token(1), "tok-browser");
  EXPECT_EQ(file_text(), "tok-browser");
}

// Idle connections are served beside the browser's, each under its own limit: a hundred of them
// that never send hold up nothing.
TEST(RuntimeLogin, AHundredIdleConnectionsDoNotHoldUpTheBrowser) {
  SignIn sign_in;
  std::string reply;
  std::size_t still_open = 0;
  auto result = sign_in.run(
      [&](const testing::Callback& cb) {
        asio::io_context io;
        std::vector<asio::ip::tcp::socket> idle;
        for (int i = 0; i < 100; ++i) {
          idle.emplace_back(io);
          idle.back().connect({asio::ip::address_v4::loopback(), cb.port});
        }
        reply = testing::http_exchange(cb.port, get(cb.path + "?token=through"));
        for (auto& socket : idle) still_open += socket.is_open();
      },
      with_limits(120s, 120s));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(reply, kDoneReply);
  EXPECT_EQ(still_open, 100u);
  EXPECT_EQ(sign_in.file(), "through");
}

// Why programs cannot be run as another user here; none when they can.
std::optional<std::string> cannot_run_as_nobody() {
  if (::geteuid() != 0) return "running a client as another user needs root";
  if (std::system("command -v setpriv >/dev/null") != 0) return "setpriv (util-linux) is missing";
  return std::nullopt;
}
constexpr std::string_view kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups -- ";

// The standard output of a command line run through the shell.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Another user on the machine knows the port and, here, even the secret: the kernel says whose the
// connection is, and only the user's own may finish the sign-in.
TEST(RuntimeLogin, AnotherUsersConnectionIsRefusedAndTheWaitGoesOn) {
  if (auto reason = cannot_run_as_nobody()) GTEST_SKIP() << *reason;
  SignIn sign_in;
  std::string theirs, start, mine;
  auto result = sign_in.run([&](const testing::Callback& cb) {
    const auto request = [&](const std::string& target) {
      return output_of(std::string(kAsNobody) + "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" +
                       std::to_string(cb.port) + "; printf \"GET " + target +
                       " HTTP/1.1\\r\\n\\r\\n\" >&3; cat <&3'");
    };
    theirs = request(cb.path + "?token=theirs");
    start = request("/start");
    mine = testing::http_exchange(cb.port, get(cb.path + "?token=mine"));
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(theirs, kForbiddenReply);
  EXPECT_EQ(start, kForbiddenReply);
  EXPECT_EQ(mine, kDoneReply);
  EXPECT_EQ(sign_in.file(), "mine");
}

// Another user watches every program's command line while the sign-in starts the browser: the
// address it finds carries no secret, and what it sends with it is refused.
TEST(RuntimeLogin, WatchingCommandLinesGivesAnotherUserNothing) {
  if (auto reason = cannot_run_as_nobody()) GTEST_SKIP() << *reason;
  SignIn sign_in;
  const fs::path shared = sign_in.dir / "shared";
  fs::create_directory(shared);
  fs::permissions(sign_in.dir.path(), fs::perms(0755));
  fs::permissions(shared, fs::perms(0777));
  std::ofstream(shared / "watch") << R"sh(
for i in $(seq 2000); do
  for f in $(grep -l -a -F xdg-open /proc/[0-9]*/cmdline 2>/dev/null); do
    line="$(tr '\0' ' ' < "$f" 2>/dev/null)"
    case "$line" in *xdg-open\ http://127.0.0.1:*) ;; *) continue ;; esac
    address="http://127.0.0.1:${line#*http://127.0.0.1:}"
    address="${address%% *}"
    echo "$address" > ")sh" << (shared / "seen").string()
                                  << R"sh("
    rest="${address#http://127.0.0.1:}"
    port="${rest%%/*}"
    for target in "/${rest#*/}" "/${rest#*/}?token=theirs"; do
      exec 3<>"/dev/tcp/127.0.0.1/$port"
      printf 'GET %s HTTP/1.1\r\n\r\n' "$target" >&3
      head -n 1 <&3 | tr -d '\r' >> ")sh"
                                  << (shared / "replies").string() << R"sh("
      exec 3<&-
    done
    touch ")sh" << (shared / "done").string()
                                  << R"sh("
    exit 0
  done
  sleep 0.01
done
)sh";
  const fs::path bin = sign_in.dir / "bin";
  stand_in_opener(bin, "mine", shared / "done");
  const testing::EnvGuard path("PATH", bin.string() + ":/usr/bin:/bin");
  std::thread watcher([&] { output_of(std::string(kAsNobody) + "bash " + (shared / "watch").string()); });

  auto result = testing::run_sync(runtime_login(sign_in.app, sign_in.runtime));
  watcher.join();
  ASSERT_TRUE(result) << result.error();
  const auto text = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string seen = text(shared / "seen");
  EXPECT_TRUE(seen.starts_with("http://127.0.0.1:") && seen.ends_with("/start\n")) << seen;
  EXPECT_EQ(text(shared / "replies"), "HTTP/1.1 403 Forbidden\nHTTP/1.1 403 Forbidden\n");
  EXPECT_EQ(sign_in.file(), "mine");
}

}  // namespace
}  // namespace velmora::runtime
