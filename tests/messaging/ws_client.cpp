/*
 * A blocking WebSocket client for tests, built on Boost.Beast asynchronous calls. Each method
 * starts one operation and then Impl::run drives a private io_context until the completion handler
 * sets a flag or the limit passes. Connect and send keep their flags in locals. Reads keep theirs
 * in Impl, because a read that times out stays pending and is picked up by the next read(). A
 * failed read marks the client closed, so later reads return at once.
 */
#include "tests/messaging/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace mervo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  websocket::response_type handshake_response;
  beast::flat_buffer buffer;
  bool read_pending = false;
  bool read_done = false;
  beast::error_code read_error;
  bool is_closed = false;

  // Runs the io_context until `done` or the limit; false on timeout.
  template <class Pred>
  bool run(Pred done, std::chrono::milliseconds limit) {
    // restart() is needed because the io_context stops when it runs out of work. A zero from
    // run_one_for means no handler ran, so the context is restarted and the loop rechecks the
    // deadline.
    auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      if (io.run_one_for(deadline - now) == 0) io.restart();
    }
    return true;
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient() {
  beast::error_code ec;
  // Closes only the TCP socket, with no WebSocket closing handshake; errors are ignored.
  beast::get_lowest_layer(impl_->ws).close(ec);
}

bool WsClient::connect(const std::string& host, int port, const std::string& path,
                       const std::optional<std::string>& origin, std::chrono::milliseconds limit) {
  auto& s = *impl_;
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(host, ec), static_cast<unsigned short>(port));
  if (ec) return false;
  bool done = false;
  s.ws.next_layer().async_connect(endpoint, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!s.run([&] { return done; }, limit) || ec) return false;
  // Adds an Origin header only when one is given, so a test can send a chosen origin or none at
  // all.
  s.ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (origin) req.set(http::field::origin, *origin);
  }));
  done = false;
  // The Host header is host:port. handshake_response keeps the server's reply, so http_status()
  // can report why an upgrade was refused.
  s.ws.async_handshake(s.handshake_response, host + ":" + std::to_string(port), path, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!s.run([&] { return done; }, limit)) return false;
  return !ec;
}

int WsClient::http_status() const { return static_cast<int>(impl_->handshake_response.result_int()); }

bool WsClient::send(const std::string& payload, bool binary, std::chrono::milliseconds limit) {
  auto& s = *impl_;
  // The text or binary choice is set per message, before each write.
  s.ws.binary(binary);
  beast::error_code ec;
  bool done = false;
  s.ws.async_write(asio::buffer(payload), [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  if (!s.run([&] { return done; }, limit)) return false;
  return !ec;
}

std::optional<WsFrame> WsClient::read(std::chrono::milliseconds limit) {
  auto& s = *impl_;
  if (s.is_closed) return std::nullopt;
  // A read left pending by a timeout is reused rather than started again, because Beast allows
  // only one outstanding read on a stream.
  if (!s.read_pending) {
    s.read_pending = true;
    s.read_done = false;
    s.ws.async_read(s.buffer, [&s](beast::error_code e, std::size_t) {
      s.read_error = e;
      s.read_done = true;
    });
  }
  if (!s.run([&] { return s.read_done; }, limit)) return std::nullopt;
  s.read_pending = false;
  if (s.read_error) {
    // Any read error, including the peer's close, ends reading for good.
    s.is_closed = true;
    return std::nullopt;
  }
  // got_binary tells the message type; consuming the whole buffer makes the next message start
  // empty.
  WsFrame frame{s.ws.got_binary(), beast::buffers_to_string(s.buffer.data())};
  s.buffer.consume(s.buffer.size());
  return frame;
}

bool WsClient::closed() const { return impl_->is_closed; }

// Shuts down and closes the TCP socket abruptly, with no WebSocket close frame, then marks the
// client closed.
void WsClient::drop() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(impl_->ws).close(ec);
  impl_->is_closed = true;
}

}  // namespace mervo::testing
