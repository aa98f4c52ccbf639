// The transport floor of the link benchmark: the least a client can do on the same link with the
// same stand-in service. One thread; it registers, then answers each "call" frame at once with the
// status of the path it names (fs_stat's record, keys sorted), one write after another.
//
// usage: velmora-floor-client HOST PORT TOKEN   (trusts the roots that SSL_CERT_FILE names)

#include <utility>  // before Boost.Asio with g++ 12

#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using boost::system::error_code;
using json = nlohmann::json;
using tcp = asio::ip::tcp;

json stat_record(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  return {{"path", path},
          {"is_dir", S_ISDIR(st.st_mode)},
          {"is_file", S_ISREG(st.st_mode)},
          {"is_symlink", false},
          {"size", static_cast<std::uint64_t>(st.st_size)},
          {"modified_ms", static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000},
          {"readonly", (st.st_mode & 0222) == 0}};
}

class Client {
 public:
  Client(asio::io_context& io, ssl::context& tls) : ws_(io, tls) {}

  void run(const std::string& host, const std::string& port, const std::string& token) {
    tcp::resolver resolver(ws_.get_executor());
    asio::connect(beast::get_lowest_layer(ws_), resolver.resolve(host, port));
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true));
    SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str());
    ws_.next_layer().handshake(ssl::stream_base::client);
    ws_.handshake(host + ":" + port, "/api/v1/desktop/runtime/ws");
    ws_.text(true);
    ws_.write(asio::buffer(json{{"type", "register"}, {"token", token}}.dump()));
    beast::flat_buffer reply;
    ws_.read(reply);
    std::puts("registered");
    std::fflush(stdout);
    read_next();
  }

 private:
  void read_next() {
    ws_.async_read(buffer_, [this](error_code ec, std::size_t) {
      if (ec) return;
      json frame = json::parse(beast::buffers_to_string(buffer_.data()), nullptr, false);
      buffer_.consume(buffer_.size());
      if (frame.is_object() && frame.value("type", "") == "call") {
        const json& args = frame["args"];
        json data = stat_record(args.is_object() ? args.value("path", "") : "");
        json result = {{"type", "result"}, {"id", frame.value("id", "")}, {"ok", true}, {"data", data}};
        queue_.push_back(result.dump());
        if (queue_.size() == 1) write_next();
      }
      read_next();
    });
  }

  void write_next() {
    ws_.async_write(asio::buffer(queue_.front()), [this](error_code ec, std::size_t) {
      if (ec) return;
      queue_.pop_front();
      if (!queue_.empty()) write_next();
    });
  }

  websocket::stream<ssl::stream<tcp::socket>> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: velmora-floor-client HOST PORT TOKEN\n", stderr);
    return 2;
  }
  asio::io_context io(1);
  ssl::context tls(ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(ssl::verify_peer);
  Client client(io, tls);
  client.run(argv[1], argv[2], argv[3]);
  io.run();
  return 0;
}
