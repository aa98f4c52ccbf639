#pragma once

// Starts the stand-in service for a test or benchmark and talks to it over its stdin and stdout.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::testing {

// A test CA and a server certificate it signed, made with openssl at test time.
struct TestPki {
  std::filesystem::path ca;
  std::filesystem::path cert;
  std::filesystem::path key;
};

// `san` is the certificate's subjectAltName, as "DNS:localhost,IP:127.0.0.1".
inline TestPki make_test_pki(const std::filesystem::path& dir,
                             const std::string& san = "DNS:localhost,IP:127.0.0.1") {
  {
    std::ofstream ext(dir / "ext.cnf");
    ext << "subjectAltName=" << san << "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
    std::ofstream script(dir / "pki.sh");
    script << "set -e\ncd \"$1\"\n"
              "openssl ecparam -name prime256v1 -genkey -noout -out ca.key\n"
              "openssl req -x509 -new -key ca.key -subj /CN=velmora-test-ca -days 2 -out ca.pem"
              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign\n"
              "openssl ecparam -name prime256v1 -genkey -noout -out server.key\n"
              "openssl req -new -key server.key -subj /CN=velmora-test-server -out server.csr\n"
              "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
              " -extfile ext.cnf -out server.pem\n";
  }
  const std::string command = "sh '" + (dir / "pki.sh").string() + "' '" + dir.string() + "' > '" +
                              (dir / "pki.log").string() + "' 2>&1";
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("openssl failed, see " + (dir / "pki.log").string());
  return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

inline std::filesystem::path stand_in_service_program() {
  return std::filesystem::path(VELMORA_BINARY_DIR) / "tests/service/velmora-stand-in-service";
}

using ServiceEvent = nlohmann::json;

struct StandInOptions {
  std::vector<std::string> launcher;  // runs the service through this command (as nsenter …)
  std::string host = "127.0.0.1";
  int port = 0;                    // 0: a free port
  bool register_accounts = false;  // answer "register" frames by the tokens the HTTP side issued
};

class StandInService {
 public:
  explicit StandInService(const TestPki& pki, const StandInOptions& options = {}) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<std::string> args = options.launcher;
    args.insert(args.end(),
                {stand_in_service_program().string(), "--cert", pki.cert.string(), "--key", pki.key.string(),
                 "--host", options.host, "--port", std::to_string(options.port)});
    if (options.register_accounts) args.insert(args.end(), {"--register", "accounts"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = fdopen(from_child[0], "r");
    reader_ = std::thread([this] { read_events(); });
    auto listening = wait([](const ServiceEvent& e) { return e["ev"] == "listening"; });
    if (!listening) {
      stop();
      throw std::runtime_error("the stand-in service did not start");
    }
    port_ = (*listening)["port"].get<int>();
  }

  ~StandInService() { stop(); }

  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  int port() const { return port_; }
  // Ends the service at once, as a crash would: the system closes its connections.
  void kill() const { ::kill(pid_, SIGKILL); }
  std::string url(const std::string& host = "localhost") const {
    return "wss://" + host + ":" + std::to_string(port_) + "/api/v1/desktop/runtime/ws";
  }

  // Sends a command and waits until the service has carried it out.
  void command(nlohmann::json cmd) {
    const int seq = ++seq_;
    cmd["seq"] = seq;
    const std::string line = cmd.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("service input");
    if (!wait([seq](const ServiceEvent& e) { return e["ev"] == "ack" && e["seq"] == seq; }))
      throw std::runtime_error("service did not acknowledge");
  }

  // The service answers every register frame with `reply` (null: it stays silent).
  void set_register_reply(nlohmann::json reply) {
    command({{"cmd", "set"}, {"register_reply", std::move(reply)}});
  }
  void registered(const std::string& owner_key) {
    set_register_reply({{"text", nlohmann::json{{"type", "registered"}, {"owner_key", owner_key}}.dump()}});
  }
  void send(int conn, const std::string& text) { command({{"cmd", "send"}, {"conn", conn}, {"text", text}}); }

  std::vector<ServiceEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // How long a wait goes on before it fails. It only ends a wait that failed, so it leaves room for
  // a sanitizer build on a loaded two-core machine, where a 15 MiB frame can take half a minute.
  static constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

  // The first event at index `from` or later that satisfies `pred`; none after `timeout`.
  std::optional<ServiceEvent> wait(const std::function<bool(const ServiceEvent&)>& pred, std::size_t from = 0,
                                   std::chrono::milliseconds timeout = kPatience) const {
    std::unique_lock lock(mutex_);
    std::optional<ServiceEvent> found;
    // Each event is looked at once, however many arrive while the wait goes on.
    std::size_t checked = from;
    cv_.wait_for(lock, timeout, [&] {
      for (; checked < events_.size(); ++checked)
        if (pred(events_[checked])) {
          found = events_[checked];
          return true;
        }
      return false;
    });
    return found;
  }

  // Waits until `pred` holds for all events so far; false after `timeout`. A check walks the whole
  // list, so it runs again only once new events have come and a few milliseconds have passed:
  // checked once per event, a burst of 10,000 answers would cost the reader quadratic time.
  bool wait_all(const std::function<bool(const std::vector<ServiceEvent>&)>& pred,
                std::chrono::milliseconds timeout = kPatience) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (pred(events_)) return true;
      const std::size_t seen = events_.size();
      const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
      if (!cv_.wait_until(lock, deadline, [&] { return events_.size() != seen; })) return false;
      cv_.wait_until(lock, std::min(next, deadline), [] { return false; });
    }
  }

  // Texts the desktop sent on one connection, in order.
  static std::vector<std::string> texts_in(const std::vector<ServiceEvent>& events, int conn) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e["ev"] == "text" && e["conn"] == conn) out.push_back(e["data"].get<std::string>());
    return out;
  }
  std::vector<std::string> texts(int conn) const { return texts_in(events(), conn); }
  std::optional<ServiceEvent> wait_text(int conn, const std::function<bool(const std::string&)>& pred,
                                        std::size_t from = 0) const {
    return wait(
        [&](const ServiceEvent& e) { return e["ev"] == "text" && e["conn"] == conn && pred(e["data"]); },
        from);
  }
  std::optional<ServiceEvent> wait_event(const std::string& ev, int conn, std::size_t from = 0) const {
    return wait([&](const ServiceEvent& e) { return e["ev"] == ev && e["conn"] == conn; }, from);
  }
  // The connection that opened last (0 before any): a client's current one once it is registered.
  // A command that changes nothing goes first: once it is acknowledged, every event the service
  // wrote before it (the connection's opening among them) has been read.
  int newest_conn() {
    command({{"cmd", "set"}});
    std::lock_guard lock(mutex_);
    for (auto e = events_.rbegin(); e != events_.rend(); ++e)
      if ((*e)["ev"] == "open") return (*e)["conn"].get<int>();
    return 0;
  }
  std::size_t event_count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  void stop() {
    ::close(in_);  // the service ends when its input closes
    int status = 0;
    if (waitpid(pid_, &status, 0) < 0) ::kill(pid_, SIGKILL);
    reader_.join();
    std::fclose(out_);
  }

  void read_events() {
    char* line = nullptr;
    std::size_t cap = 0;
    while (getline(&line, &cap, out_) > 0) {
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      cv_.notify_all();
    }
    std::free(line);
  }

  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
  int seq_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<ServiceEvent> events_;
};

}  // namespace velmora::testing
