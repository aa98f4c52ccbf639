#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>  // the teardown of the TLS stream below

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/asio.h"
#include "wsclient/incoming_frames.h"

namespace velmora::wsclient {

// Sits between the WebSocket layer and TLS. On the way up it follows the frames (IncomingFrames).
// On the way down it batches: while a batch is held, what the WebSocket layer writes (whole frames,
// its own control frames included) gathers in memory and is taken at once, and the release sends it
// all in one TLS write; otherwise writes pass straight through.
template <class Next>
class BatchingStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit BatchingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  // What is read is followed frame by frame on its way up (incoming()).
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    auto start = [this](auto handler, const Buffers& buffers) {
      auto ex = asio::get_associated_executor(handler, next_.get_executor());
      next_.async_read_some(buffers,
                            asio::bind_executor(ex, [this, buffers, handler = std::move(handler)](
                                                        boost::system::error_code ec, std::size_t n) mutable {
                              std::size_t left = n;
                              for (auto b = asio::buffer_sequence_begin(buffers);
                                   left > 0 && b != asio::buffer_sequence_end(buffers); ++b) {
                                const asio::mutable_buffer piece(*b);
                                const std::size_t k = std::min(left, piece.size());
                                incoming_.scan({static_cast<char*>(piece.data()), k});
                                left -= k;
                              }
                              handler(ec, n);
                            }));
    };
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(start, token, buffers);
  }

  IncomingFrames& incoming() { return incoming_; }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    auto start = [this](auto handler, const Buffers& buffers) {
      if (!held_ && !sending_) {
        next_.async_write_some(buffers, std::move(handler));
        return;
      }
      boost::system::error_code ec = failure_;
      std::size_t n = 0;
      if (!ec) {
        for (auto b = asio::buffer_sequence_begin(buffers); b != asio::buffer_sequence_end(buffers); ++b) {
          const asio::const_buffer piece(*b);
          pending_.append(static_cast<const char*>(piece.data()), piece.size());
          n += piece.size();
        }
      }
      auto ex = asio::get_associated_executor(handler, next_.get_executor());
      asio::post(ex, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
    };
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(start, token, buffers);
  }

  void hold() { held_ = true; }

  // Ends the batch: what gathered goes out in one write, after any write of this layer still under
  // way; `done` then runs with its outcome. `owner` keeps this layer alive until then.
  void release(std::shared_ptr<void> owner, std::move_only_function<void(boost::system::error_code)> done) {
    held_ = false;
    waiting_.push_back(std::move(done));
    if (!sending_) send(std::move(owner));
  }

 private:
  // After a send: what the WebSocket layer wrote meanwhile (a Pong) follows at once, before the
  // writers resume and write more.
  void send_what_waits(const std::shared_ptr<void>& owner) {
    if (!held_ && (!pending_.empty() || !waiting_.empty())) send(owner);
  }

  void send(std::shared_ptr<void> owner) {
    if (pending_.empty()) {
      for (auto& done : std::exchange(waiting_, {}))
        asio::post(next_.get_executor(), [done = std::move(done)]() mutable { done({}); });
      return;
    }
    sending_ = true;
    outgoing_ = std::exchange(pending_, {});
    auto dones = std::exchange(waiting_, {});
    asio::async_write(
        next_, asio::buffer(outgoing_),
        [this, owner, dones = std::move(dones)](boost::system::error_code ec, std::size_t) mutable {
          sending_ = false;
          outgoing_ = {};
          if (ec && !failure_) failure_ = ec;
          send_what_waits(owner);
          for (auto& done : dones) done(ec);
        });
  }

  Next next_;
  IncomingFrames incoming_;
  std::string pending_;   // gathered since the last send
  std::string outgoing_;  // the send under way
  std::vector<std::move_only_function<void(boost::system::error_code)>> waiting_;  // for what is in pending_
  bool held_ = false;
  bool sending_ = false;
  boost::system::error_code failure_;  // a failed send fails what would have followed it
};

template <class Next>
void teardown(boost::beast::role_type role, BatchingStream<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BatchingStream<Next>& stream, Handler&& handler) {
  using boost::beast::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace velmora::wsclient
