// The TLS layer under the WebSocket client, against a TLS peer on a thread of its own: what is
// written arrives whole and in order however it is cut, a held batch leaves only when released
// and what is written meanwhile follows it, a read takes every record that has arrived, and the
// ends of a stream are told as a TLS stream tells them.

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "service/harness.h"
#include "support/temp_dir.h"
#include "wsclient/tls_stream.h"

namespace velmora::wsclient {
namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;

// A TLS server for one connection; `serve` runs on its thread with the connection's SSL object and
// socket once the handshake is done.
class Peer {
 public:
  explicit Peer(std::function<void(SSL*, int)> serve)
      : pki_(testing::make_test_pki(dir_.path())), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(context_, pki_.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context_, pki_.key.c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this, serve = std::move(serve)] {
      tcp::socket socket = acceptor_.accept();
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, socket.native_handle());
      if (SSL_accept(ssl) == 1) serve(ssl, socket.native_handle());
      SSL_free(ssl);
    });
  }
  ~Peer() {
    thread_.join();
    SSL_CTX_free(context_);
  }

  // A client context that trusts the peer's CA.
  asio::ssl::context client_context() const {
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.load_verify_file(pki_.ca.string());
    context.set_verify_mode(asio::ssl::verify_peer);
    return context;
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  testing::TempDir dir_;
  testing::TestPki pki_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  SSL_CTX* context_ = nullptr;
  std::thread thread_;
};

// Reads exactly `size` bytes from the peer's side.
std::string read_exactly(SSL* ssl, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t at = 0; at < size;) {
    const int n = SSL_read(ssl, out.data() + at, static_cast<int>(size - at));
    if (n <= 0) return out.substr(0, at);
    at += static_cast<std::size_t>(n);
  }
  return out;
}

struct Client {
  explicit Client(const Peer& peer)
      : context(peer.client_context()), stream(io.get_executor(), context.native_handle()) {
    stream.next_layer().connect(peer.endpoint());
    error_code handshake = asio::error::would_block;
    stream.async_handshake([&](error_code ec) { handshake = ec; });
    io.run();
    io.restart();
    EXPECT_FALSE(handshake) << handshake.message();
  }
  asio::io_context io;
  asio::ssl::context context;
  TlsStream stream;
};

std::string pattern(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

TEST(TlsStream, WhatIsWrittenArrivesWholeAndInOrderHoweverItIsCut) {
  // A frame's few header bytes before a large payload, pieces around a record's size, one byte.
  const std::vector<std::vector<std::size_t>> writes = {{2, 300'000}, {14, 16 * 1024 - 14}, {16 * 1024 + 1},
                                                        {1},          {5, 7, 70'000, 3},    {1'000'000}};
  std::string sent;
  for (const auto& pieces : writes)
    for (std::size_t size : pieces) sent += pattern(size, static_cast<char>(sent.size()));
  std::promise<std::string> received;
  Peer peer([&](SSL* ssl, int) { received.set_value(read_exactly(ssl, sent.size())); });
  Client client(peer);
  std::size_t at = 0;
  std::vector<std::size_t> written;
  for (const auto& pieces : writes) {
    std::vector<asio::const_buffer> buffers;
    std::size_t total = 0;
    for (std::size_t size : pieces) {
      buffers.emplace_back(sent.data() + at + total, size);
      total += size;
    }
    client.stream.async_write_some(buffers, [&](error_code ec, std::size_t n) {
      EXPECT_FALSE(ec) << ec.message();
      written.push_back(n);
    });
    at += total;
    client.io.run();
    client.io.restart();
  }
  ASSERT_EQ(written.size(), writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    std::size_t total = 0;
    for (std::size_t size : writes[i]) total += size;
    EXPECT_EQ(written[i], total) << i;
  }
  EXPECT_TRUE(received.get_future().get() == sent);
}

TEST(TlsStream, AHeldBatchLeavesOnReleaseAndWhatIsWrittenMeanwhileFollowsIt) {
  const std::string batch = pattern(100'000, 'b');  // several records
  const std::string pong = "\x8a\x80\x01\x02\x03\x04";
  std::promise<void> held_writes_taken;
  std::promise<bool> arrived_before_release;
  std::promise<std::string> received;
  Peer peer([&](SSL* ssl, int fd) {
    held_writes_taken.get_future().wait();
    // On loopback what is sent is there when the send returns.
    char byte;
    arrived_before_release.set_value(::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0);
    received.set_value(read_exactly(ssl, 3 + batch.size() + pong.size()));
  });
  Client client(peer);
  client.stream.hold();
  int taken = 0;
  for (std::string_view frame : {std::string_view("one"), std::string_view(batch)})
    client.stream.async_write_some(asio::buffer(frame), [&](error_code ec, std::size_t) { taken += !ec; });
  client.io.run();
  client.io.restart();
  EXPECT_EQ(taken, 2);  // taken at once while the batch is held
  held_writes_taken.set_value();
  EXPECT_FALSE(arrived_before_release.get_future().get());
  bool release_done = false, pong_sent = false;
  client.stream.release([&](error_code ec) { release_done = !ec; });
  client.stream.async_write_some(asio::buffer(pong),
                                 [&](error_code ec, std::size_t n) { pong_sent = !ec && n == pong.size(); });
  client.io.run();
  EXPECT_TRUE(release_done);
  EXPECT_TRUE(pong_sent);
  EXPECT_TRUE(received.get_future().get() == "one" + batch + pong);
}

TEST(TlsStream, AReadTakesEveryRecordThatHasArrived) {
  const std::string sent = pattern(120'000, 'r');  // eight records
  std::promise<void> written;
  std::promise<void> done;
  Peer peer([&](SSL* ssl, int) {
    SSL_write(ssl, sent.data(), static_cast<int>(sent.size()));
    written.set_value();
    done.get_future().wait();
  });
  Client client(peer);
  written.get_future().wait();
  std::string got(sent.size(), '\0');
  std::size_t at = 0;
  int reads = 0;
  while (at < sent.size()) {
    client.stream.async_read_some(asio::buffer(got.data() + at, got.size() - at),
                                  [&](error_code ec, std::size_t n) {
                                    ASSERT_FALSE(ec) << ec.message();
                                    at += n;
                                  });
    client.io.run();
    client.io.restart();
    ++reads;
  }
  done.set_value();
  EXPECT_TRUE(got == sent);
  // A record per read would take eight; the socket's reads take what has arrived, a few at a time.
  EXPECT_LE(reads, 3);
}

TEST(TlsStream, TellsTheEndsOfAStreamAsATlsStreamDoes) {
  struct Case {
    const char* name;
    bool close_notify;  // the peer ends with close_notify before it closes TCP
    error_code want;
  } cases[] = {
      {"close_notify", true, asio::error::eof},
      {"dropped", false, asio::ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    Peer peer([&](SSL* ssl, int fd) {
      SSL_write(ssl, "last", 4);
      if (c.close_notify) SSL_shutdown(ssl);
      ::shutdown(fd, SHUT_RDWR);
    });
    Client client(peer);
    std::string got;
    error_code end;
    std::function<void()> next = [&] {
      auto buffer = std::make_shared<std::string>(64, '\0');
      client.stream.async_read_some(asio::buffer(*buffer), [&, buffer](error_code ec, std::size_t n) {
        got.append(buffer->data(), n);
        if (ec)
          end = ec;
        else
          next();
      });
    };
    next();
    client.io.run();
    EXPECT_EQ(got, "last") << c.name;
    EXPECT_EQ(end, c.want) << c.name << ": " << end.message();
  }
}

TEST(TlsStream, ShutdownSendsCloseNotifyAndEndsWithThePeers) {
  std::promise<int> peer_read;
  Peer peer([&](SSL* ssl, int) {
    char byte;
    const int n = SSL_read(ssl, &byte, 1);
    peer_read.set_value(SSL_get_error(ssl, n));
    SSL_shutdown(ssl);
  });
  Client client(peer);
  error_code ended = asio::error::would_block;
  client.stream.async_shutdown([&](error_code ec) { ended = ec; });
  client.io.run();
  EXPECT_EQ(peer_read.get_future().get(), SSL_ERROR_ZERO_RETURN);
  EXPECT_EQ(ended, asio::error::eof) << ended.message();
}

}  // namespace
}  // namespace velmora::wsclient
