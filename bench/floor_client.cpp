// The transport floor of the link benchmark: the least a client can do on the same link with the
// same stand-in service. One thread; it registers, then answers each "call" frame at once with the
// status of the path it names (fs_stat's record, keys sorted); results that gather while a write is
// under way leave together in the next one.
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
#include <memory>
#include <string>
#include <utility>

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
      // The next read first: a message already received completes it at once, ahead of the write
      // queued below, so the results of a burst leave together.
      read_next();
      if (frame.is_object() && frame.value("type", "") == "call") {
        const json& args = frame["args"];
        json data = stat_record(args.is_object() ? args.value("path", "") : "");
        json result = {{"type", "result"}, {"id", frame.value("id", "")}, {"ok", true}, {"data", data}};
        append_frame(result.dump());
        ++answered_;
        if (!writing_) write_when_read();
      }
    });
  }

  // Writes what gathered once the calls already received are all answered: each call read at once
  // queues the next read's completion ahead of this look, so the look comes again until a read has
  // to wait for the network.
  void write_when_read() {
    writing_ = true;
    const std::size_t seen = answered_;
    asio::post(ws_.get_executor(), [this, seen] {
      if (answered_ != seen)
        write_when_read();
      else
        write_pending();
    });
  }

  // A client's text frame, masked with a fixed key: what the WebSocket layer would write, framed
  // here so that the results gathered meanwhile leave in one TLS write.
  void append_frame(const std::string& payload) {
    static constexpr unsigned char kKey[4] = {0x37, 0xfa, 0x21, 0x3d};
    pending_ += static_cast<char>(0x81);
    const std::size_t n = payload.size();
    if (n < 126) {
      pending_ += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      pending_ += static_cast<char>(0x80 | 126);
      pending_ += static_cast<char>(n >> 8);
      pending_ += static_cast<char>(n & 0xff);
    } else {
      pending_ += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) pending_ += static_cast<char>((n >> shift) & 0xff);
    }
    pending_.append(reinterpret_cast<const char*>(kKey), 4);
    for (std::size_t i = 0; i < n; ++i) pending_ += static_cast<char>(payload[i] ^ kKey[i % 4]);
  }

  void write_pending() {
    if (pending_.empty()) {
      writing_ = false;
      return;
    }
    outgoing_ = std::exchange(pending_, {});
    asio::async_write(ws_.next_layer(), asio::buffer(outgoing_), [this](error_code ec, std::size_t) {
      if (ec) return;
      if (pending_.empty())
        writing_ = false;
      else
        write_when_read();
    });
  }

  websocket::stream<ssl::stream<tcp::socket>> ws_;
  beast::flat_buffer buffer_;
  std::string pending_, outgoing_;
  std::size_t answered_ = 0;
  bool writing_ = false;  // a write is under way or due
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
