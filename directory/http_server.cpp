// The only file of the directory that uses Boost.Asio and Boost.Beast.
#include "directory/http_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace mervo::directory {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// as_tuple makes each co_await yield (error, value) instead of throwing, so every error is checked
// where it happens.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// After refusing a request, read what the client still sends for a moment, so
// that closing the socket does not reset the connection before it read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Together with kLingerTime, this bounds how long and how much a refused client can keep being
// read.
constexpr std::size_t kLingerBytes = 1024 * 1024;

// Lowers the shared count however serve ends. accept_loop raises it before spawning, so the count
// covers a connection from acceptance to its end.
class ConnectionCount {
 public:
  explicit ConnectionCount(std::atomic<std::size_t>& count) : count_(count) {}
  ~ConnectionCount() { --count_; }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

// A body over the parser's body_limit gives 413, a header over its limit gives 431, and any other
// read error gives 400.
unsigned status_for_read_error(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  return 400;
}

// prepare_payload sets Content-Length from the body.
http::response<http::string_body> make_response(unsigned status, std::string body, unsigned version, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(status), version};
  response.set(http::field::server, "mervo-directory");
  response.set(http::field::content_type, "application/json");
  response.keep_alive(keep_alive);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

// The exception text goes only to the log; the client gets a generic 500.
Reply call_handler(const RequestHandler& handler, const HttpRequest& request) {
  try {
    return handler(request);
  } catch (const std::exception& e) {
    LOG_ERROR("request handler failed: ", e.what());
    return Reply{500, error_json("internal error")};
  }
}

// Shutting down the sending side first ends the answer for the client. Reading then stops at
// kLingerBytes, at kLingerTime or at the first error, whichever comes first, and only then is the
// socket closed.
asio::awaitable<void> linger_and_close(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  char sink[8192];
  for (std::size_t drained = 0; drained < kLingerBytes;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
    drained += n;
  }
  stream.socket().close(ignored);
}

}  // namespace

struct HttpServer::Impl {
  RequestHandler handler;
  ServerLimits limits;
  // Raised by the accept loop and lowered by connection coroutines on other threads, hence atomic.
  std::atomic<std::size_t> active{0};
  std::uint16_t port = 0;
  // Declared after what connection coroutines touch: destroying the context destroys them.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  // Lets stop's body run once, even when the destructor calls stop after an explicit stop.
  std::once_flag stopped;

  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<void> accept_loop();
  void run_thread();
};

// Each request gets a fresh parser, so the body limit applies per request. The flat buffer
// persists across requests, so bytes read past one request start the next.
asio::awaitable<void> HttpServer::Impl::serve(tcp::socket socket) {
  ConnectionCount count(active);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(limits.max_body_bytes);
    // The timer covers the whole read, so a client trickling its headers is cut off after
    // request_timeout.
    stream.expires_after(limits.request_timeout);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
    // A client closing or resetting between requests ends the connection quietly.
    if (read_error == http::error::end_of_stream || read_error == asio::error::connection_reset) break;
    if (read_error == beast::error::timeout) {
      LOG_DEBUG("closing connection: request not complete in time");
      break;
    }
    if (read_error) {
      unsigned status = status_for_read_error(read_error);
      LOG_DEBUG("refusing request: ", read_error.message(), " (", status, ")");
      // The request's version is not known after a failed parse, so the answer is HTTP/1.1 and
      // closes the connection.
      auto response = make_response(status, error_json(read_error.message()), 11, false);
      stream.expires_after(limits.request_timeout);
      co_await http::async_write(stream, response, use_tuple);
      co_await linger_and_close(stream);
      co_return;
    }

    const auto& request = parser.get();
    const bool keep_alive = request.keep_alive();
    // HttpRequest holds views into the parser's request, which are only valid during the handler
    // call.
    Reply reply = call_handler(handler, {request.method_string(), request.target(), request.body()});
    LOG_DEBUGF("%s %s %d", std::string_view(request.method_string()), std::string_view(request.target()), reply.status);

    // The answer uses the request's HTTP version and keep-alive. Without keep-alive, the loop ends
    // after the write.
    auto response = make_response(reply.status, std::move(reply.body), request.version(), keep_alive);
    stream.expires_after(limits.request_timeout);
    auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
    if (write_error || !keep_alive) break;
  }
  beast::error_code ignored;
  // Only the sending side is shut down here; the stream closes the socket when it is destroyed.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  for (;;) {
    // Each accepted socket gets its own strand, so one connection's steps never run at the same
    // time, while different connections run in parallel on the pool.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), use_tuple);
    // Once stop closes the acceptor or aborts the accept, the loop ends.
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      LOG_ERROR("accept failed: ", ec.message());
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // Over the cap, the socket is closed without an answer. Only this loop raises the count, one
    // accept at a time.
    if (active.load() >= limits.max_connections) {
      LOG_DEBUG("refusing connection: ", limits.max_connections, " connections open");
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    ++active;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
}

// io.run returns once the context is stopped. An exception escaping it is logged and run is
// resumed, so the pool keeps its threads.
void HttpServer::Impl::run_thread() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      LOG_ERROR("HTTP server thread: ", e.what());
    }
  }
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::start(const std::string& host, std::uint16_t port, RequestHandler handler,
                                                       ServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->limits = limits;
  const std::string where = host + ":" + std::to_string(port);

  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  // numeric_service takes the port as a number with no service-name lookup. Only the first
  // resolved endpoint is used.
  auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty()) return Error("cannot resolve listen address " + where + ": " + ec.message());
  tcp::endpoint endpoint = endpoints.begin()->endpoint();

  auto& acceptor = impl->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); !ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("cannot listen on " + where + ": " + ec.message());
  // The bound port, which differs from `port` when 0 was asked for.
  impl->port = acceptor.local_endpoint(ec).port();

  // The threads keep a reference to Impl. Moving the unique_ptr into HttpServer does not move the
  // object, so the reference stays valid.
  Impl& running = *impl;
  asio::co_spawn(running.io, running.accept_loop(), asio::detached);
  // A threads limit of 0 still starts one thread.
  for (unsigned i = 0; i < std::max(limits.threads, 1u); ++i) {
    running.threads.emplace_back([&running] { running.run_thread(); });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::stop() {
  // The threads are joined before the acceptor is closed, so no pool thread touches the acceptor
  // while it closes.
  std::call_once(impl_->stopped, [this] {
    impl_->io.stop();
    for (auto& thread : impl_->threads) thread.join();
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
}

}  // namespace mervo::directory
