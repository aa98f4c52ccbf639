#pragma once

// Runs programs against the stand-in service as if it were the service host the program was built
// for: inside a private network and mount namespace, where the host name resolves to the
// loopback interface, the host's port is always free, and the system's trusted roots (the file
// that OpenSSL and the webview's TLS read) include the test CA, for those processes only. The
// program itself stays exactly as built and checks certificates as it always does.
//
//   ServiceSandbox sandbox;                       // the stand-in answers register frames by token
//   Program app(sandbox.inside({VELMORA_DESKTOP_PROGRAM}), folders.env());
//   sandbox.service().wait(...);                  // what the program sent
//
// Needs unshare, nsenter and ip, and either root or unprivileged user namespaces;
// `ServiceSandbox::unavailable()` says why a machine cannot, for a test to skip with.

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "service/harness.h"
#include "support/temp_dir.h"

namespace velmora::testing {

class ServiceSandbox {
 public:
  // `service_host` as the build sets it: a name or an IPv4 address, with an optional ":port".
  explicit ServiceSandbox(const std::string& service_host = VELMORA_SERVICE_HOST) {
    const auto colon = service_host.rfind(':');
    host_ = service_host.substr(0, colon);
    const int port = colon == std::string::npos ? 443 : std::stoi(service_host.substr(colon + 1));
    in_addr address{};
    const bool literal = inet_pton(AF_INET, host_.c_str(), &address) == 1;
    const std::string listen_on = literal ? host_ : "127.0.0.1";

    pki_ = make_test_pki(dir_.path(), (literal ? "IP:" : "DNS:") + host_ + ",DNS:localhost,IP:127.0.0.1");
    {
      std::ofstream hosts(dir_ / "hosts");
      hosts << "127.0.0.1 localhost\n::1 localhost\n";
      if (!literal) hosts << "127.0.0.1 " << host_ << "\n";
      std::ifstream system_roots(kSystemRoots, std::ios::binary);
      std::ifstream test_ca(pki_.ca, std::ios::binary);
      std::ofstream bundle(dir_ / "roots.pem", std::ios::binary);
      bundle << system_roots.rdbuf() << "\n" << test_ca.rdbuf();
    }
    // Name lookups that ask for configured addresses (as the webview's do) need one besides
    // 127.0.0.1; 192.0.2.1 is a documentation address that leads nowhere.
    std::string script =
        "set -e\nip link set lo up\nip addr add 192.0.2.1/32 dev lo\n"
        "mount --bind \"$1\" /etc/hosts\nmount --bind \"$2\" " +
        std::string(kSystemRoots) + "\n";
    if (literal && listen_on != "127.0.0.1") script += "ip addr add " + listen_on + "/32 dev lo\n";
    script += "echo ready\nexec cat >/dev/null\n";
    start_holder(script);
    service_.emplace(
        pki_,
        StandInOptions{.launcher = inside({}), .host = listen_on, .port = port, .register_accounts = true});
  }

  ~ServiceSandbox() {
    service_.reset();
    ::close(holder_in_);  // the holder ends with its input, and the namespaces with their last process
    int status = 0;
    waitpid(holder_, &status, 0);
  }

  ServiceSandbox(const ServiceSandbox&) = delete;
  ServiceSandbox& operator=(const ServiceSandbox&) = delete;

  // Why this machine cannot make the namespaces; nothing when it can.
  static std::optional<std::string> unavailable() {
    for (const char* tool : {"unshare", "nsenter", "ip"})
      if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0)
        return std::string(tool) + " is not installed";
    const std::string probe = unshare_prefix() + " ip link set lo up 2>&1";
    std::string output;
    if (FILE* p = popen(probe.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, p)) output += buffer;
      if (pclose(p) == 0) return std::nullopt;
    }
    return "no private network namespace here: " + output;
  }

  StandInService& service() { return *service_; }
  const std::string& host() const { return host_; }
  const TestPki& pki() const { return pki_; }

  // `argv` as a command that runs inside the namespaces.
  std::vector<std::string> inside(std::vector<std::string> argv) const {
    std::vector<std::string> out = {nsenter_, "-t", std::to_string(holder_)};
    if (geteuid() != 0) out.insert(out.end(), {"-U", "--preserve-credentials"});
    out.insert(out.end(), {"-n", "-m", "--"});
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

 private:
  static constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

  // A program's full path from PATH, for callers that start argv[0] without a lookup.
  static std::string find_program(const std::string& name) {
    std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
      if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return name;
  }

  static std::string unshare_prefix() {
    return geteuid() == 0 ? "unshare --net --mount --" : "unshare --user --map-root-user --net --mount --";
  }

  void start_holder(const std::string& script) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string log = (dir_ / "holder.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args;
    std::istringstream words(unshare_prefix());
    for (std::string w; words >> w;) args.push_back(w);
    args.insert(args.end(),
                {"sh", "-c", script, "sh", (dir_ / "hosts").string(), (dir_ / "roots.pem").string()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&holder_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start unshare");
    holder_in_ = in[1];
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line != "ready") {
      ::close(holder_in_);
      int status = 0;
      waitpid(holder_, &status, 0);
      std::ifstream reason(log);
      std::stringstream text;
      text << reason.rdbuf();
      throw std::runtime_error("the private namespaces could not be made: " + text.str());
    }
  }

  TempDir dir_;
  std::string nsenter_ = find_program("nsenter");
  std::string host_;
  TestPki pki_;
  pid_t holder_ = -1;
  int holder_in_ = -1;
  std::optional<StandInService> service_;
};

}  // namespace velmora::testing
