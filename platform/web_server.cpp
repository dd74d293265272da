/*
 * Serves a local HTTP API and an in-memory file tree with Boost.Beast, one detached thread per
 * accepted connection. listen() binds the acceptor and adds the bound host to the allowed hosts,
 * serve() accepts in a loop and hands each socket to Impl::serve_connection, and stop() closes the
 * acceptor to end that loop. Each connection reads requests in turn, refuses a Host header that is
 * neither loopback nor allowed, and then runs an exact-path route through RequestImpl or falls
 * back to serve_static. A route may upgrade the connection into a WebSocketImpl, which then owns
 * both the socket and the connection's io_context.
 */
#include "platform/web_server.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/log.h"

namespace mervo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using Request = http::request<http::string_body>;

// ASCII case-insensitive comparison; strings of different length never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reduces a Host header to its host: "[::1]:8080" gives "::1", "example.org:80" gives
// "example.org", and an unbracketed "::1", whose first and last colons differ, is kept whole
// rather than cut at its last colon.
std::string host_without_port(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto end = host.find(']');
    return std::string(end == std::string_view::npos ? host : host.substr(1, end - 1));
  }
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(':') == colon) host = host.substr(0, colon);
  return std::string(host);
}

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost") || host == "::1") return true;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

// Builds one level of a directory listing from the flat file list: with folder "assets/", the
// files "assets/css/x.css" and "assets/a.png" give the entries "a.png" and "css/". The set removes
// duplicates and sorts the names.
std::string listing_for(std::string_view folder, const std::vector<StaticFile>& files) {
  std::set<std::string> entries;
  for (const auto& f : files) {
    if (!f.path.starts_with(folder)) continue;
    auto rest = f.path.substr(folder.size());
    auto slash = rest.find('/');
    entries.insert(std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1)));
  }
  std::string out = "<pre>\n";
  for (const auto& e : entries) out += "<a href=\"" + e + "\">" + e + "</a>\n";
  out += "</pre>\n";
  return out;
}

// ---- WebSocket on a connection of its own ----

class WebSocketImpl final : public WebSocket {
 public:
  explicit WebSocketImpl(std::unique_ptr<asio::io_context> io, tcp::socket socket)
      : io_(std::move(io)), ws_(std::move(socket)) {}

  // Adds a Server header to the handshake response and completes the upgrade from the HTTP request
  // that has already been parsed.
  Status accept(const Request& request) {
    beast::error_code ec;
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "mervo-pad"); }));
    ws_.accept(request, ec);
    if (ec) return Error(ec.message());
    return {};
  }

  // A fresh buffer per call, so each Result holds exactly one message.
  Result<Frame> read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return Error(describe(ec));
    Frame frame;
    frame.binary = ws_.got_binary();
    frame.payload = beast::buffers_to_string(buffer.data());
    return frame;
  }

  // Without watching, a plain blocking write is enough; with watching, the pending async_read
  // shares the stream, so the write must also be asynchronous and driven on the same io_context.
  Status write(const Frame& frame) override {
    ws_.binary(frame.binary);
    beast::error_code ec;
    if (!watching_) {
      ws_.write(asio::buffer(frame.payload), ec);
    } else {
      // Look at what the page sent since the last look: a page that went away
      // meanwhile must fail this write, or its frame would vanish unseen.
      io_->restart();
      io_->poll();
      if (gone_) return Error("websocket: close sent");
      bool done = false;
      ws_.async_write(asio::buffer(frame.payload), [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
      });
      // Running the io_context can also finish the background read, which may set gone_ while this
      // write completes.
      run_until([&] { return done; });
    }
    if (ec) return Error(describe(ec));
    return {};
  }

  // Safe to call twice because the destructor calls it as well; closed_ makes every call after the
  // first do nothing.
  void close() override {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    // While a read is pending, no close handshake is attempted: closing the socket cancels the
    // read, and poll() runs its handler now, while this object still exists.
    if (watching_) {
      beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).close(ec);
      io_->restart();
      io_->poll();
      return;
    }
    // Sends a normal close frame when the stream is still open; errors are ignored because the
    // socket is closed right after.
    if (ws_.is_open()) ws_.close(websocket::close_code::normal, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

  void watch_incoming() override {
    if (watching_) return;
    watching_ = true;
    arm_watch();
  }

  // Polling first lets a finished background read report a departed page before the answer is
  // given.
  bool alive() override {
    if (watching_) {
      io_->restart();
      io_->poll();
    }
    return !gone_ && ws_.is_open();
  }

  ~WebSocketImpl() override { close(); }

 private:
  static std::string describe(const beast::error_code& ec) {
    if (ec == websocket::error::closed) return "websocket: close 1000 (normal)";
    return ec.message();
  }

  // Keeps exactly one read pending: each completed read re-arms itself, and the first error marks
  // the peer as gone and stops the chain.
  void arm_watch() {
    ws_.async_read(watch_buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        gone_ = true;
        return;
      }
      watch_buffer_.consume(watch_buffer_.size());  // the page sends nothing here; drop it
      arm_watch();
    });
  }

  // run_one() returns 0 when the context has stopped or has no work, so it is restarted and the
  // loop continues until the predicate holds.
  template <class Pred>
  void run_until(Pred done) {
    io_->restart();
    while (!done()) {
      if (io_->run_one() == 0) io_->restart();
    }
  }

  std::unique_ptr<asio::io_context> io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer watch_buffer_;
  bool watching_ = false;
  bool gone_ = false;
  bool closed_ = false;
};

}  // namespace

// An empty host is refused. Loopback hosts always pass, whatever the allowed list; any other host
// must equal an allowed entry, ignoring case, after the port is removed.
bool host_header_allowed(std::string_view host_header, const std::vector<std::string>& allowed) {
  std::string host = host_without_port(host_header);
  if (host.empty()) return false;
  if (is_loopback_host(host)) return true;
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return iequals(a, host); });
}

bool origin_allowed(std::string_view origin, std::string_view host_header) {
  if (origin.empty()) return true;
  auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view rest = origin.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('/'));
  return iequals(rest, host_header);
}

// The first suffix in table order decides; a path with no listed suffix is served as octet-stream.
std::string content_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".ico", "image/x-icon"},
      {".json", "application/json"}, {".txt", "text/plain; charset=utf-8"}, {".woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : types)
    if (path.ends_with(ext)) return std::string(type);
  return "application/octet-stream";
}

// State shared by every connection thread; routes, files and allowed_hosts are filled before
// serve() starts and are then only read.
struct WebServer::Impl {
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::map<std::string, WebHandler, std::less<>> routes;
  std::vector<StaticFile> files;
  std::vector<std::string> allowed_hosts;
  std::atomic<bool> stopping{false};

  // Holds references into serve_connection's frame, so it must not outlive the call to the route
  // handler.
  class RequestImpl final : public WebRequest {
   public:
    RequestImpl(Impl& server, std::unique_ptr<asio::io_context>& io, tcp::socket& socket, Request& request)
        : server_(server), io_(io), socket_(socket), request_(request) {}
    std::string_view path() const override { return path_of(request_); }
    std::string header(std::string_view name) const override {
      auto it = request_.find(beast::string_view(name.data(), name.size()));
      return it == request_.end() ? std::string() : std::string(it->value());
    }
    // A failed check answers the client itself; a successful check moves the io_context and the
    // socket into the WebSocket, after which serve_connection must not touch either.
    Result<std::unique_ptr<WebSocket>> upgrade() override {
      if (upgraded_) return Error("websocket: already upgraded");
      if (!websocket::is_upgrade(request_)) {
        server_.reply(socket_, request_, http::status::bad_request, "Bad Request\n", "text/plain; charset=utf-8");
        return Error("websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
      }
      std::string origin = header("Origin");
      if (!origin_allowed(origin, header("Host"))) {
        server_.reply(socket_, request_, http::status::forbidden, "Forbidden\n", "text/plain; charset=utf-8");
        return Error("websocket: request origin not allowed by Upgrader.CheckOrigin");
      }
      upgraded_ = true;
      auto ws = std::make_unique<WebSocketImpl>(std::move(io_), std::move(socket_));
      if (auto accepted = ws->accept(request_); !accepted) return accepted.error();
      return std::unique_ptr<WebSocket>(std::move(ws));
    }
    bool upgraded() const { return upgraded_; }

   private:
    Impl& server_;
    std::unique_ptr<asio::io_context>& io_;
    tcp::socket& socket_;
    Request& request_;
    bool upgraded_ = false;
  };

  // The route key and static lookup use the target without its query string.
  static std::string_view path_of(const Request& request) {
    std::string_view target(request.target().data(), request.target().size());
    return target.substr(0, target.find('?'));
  }

  // Write errors are ignored; a broken connection shows up at the next read.
  void reply(tcp::socket& socket, const Request& request, http::status status, std::string body, std::string type) {
    http::response<http::string_body> res{status, request.version()};
    res.set(http::field::server, "mervo-pad");
    res.set(http::field::content_type, type);
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(request.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    beast::error_code ec;
    http::write(socket, res, ec);
  }

  // Any target containing ".." gets a 404 before lookup. "/" looks for "index.html" and then a
  // listing, and "/docs" with files under "docs/" is redirected to "/docs/".
  void serve_static(tcp::socket& socket, const Request& request) {
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      reply(socket, request, http::status::method_not_allowed, "Method Not Allowed\n", "text/plain; charset=utf-8");
      return;
    }
    std::string path(path_of(request));
    if (path.find("..") != std::string::npos) {
      reply(socket, request, http::status::not_found, "404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    std::string relative = path.substr(1);
    if (relative.empty() || relative.back() == '/') {
      if (auto* index = find_file(relative + "index.html")) return send_file(socket, request, *index);
      if (folder_exists(relative)) {
        reply(socket, request, http::status::ok, listing_for(relative, files), "text/html; charset=utf-8");
        return;
      }
    } else if (auto* file = find_file(relative)) {
      return send_file(socket, request, *file);
    } else if (folder_exists(relative + "/")) {
      http::response<http::string_body> res{http::status::moved_permanently, request.version()};
      res.set(http::field::location, path + "/");
      res.keep_alive(request.keep_alive());
      res.prepare_payload();
      beast::error_code ec;
      http::write(socket, res, ec);
      return;
    }
    reply(socket, request, http::status::not_found, "404 page not found\n", "text/plain; charset=utf-8");
  }

  const StaticFile* find_file(std::string_view relative) const {
    auto it = std::find_if(files.begin(), files.end(), [&](const StaticFile& f) { return f.path == relative; });
    return it == files.end() ? nullptr : &*it;
  }
  // The empty folder is the root, which exists as soon as any file is served.
  bool folder_exists(std::string_view folder) const {
    if (folder.empty()) return !files.empty();
    return std::any_of(files.begin(), files.end(), [&](const StaticFile& f) { return f.path.starts_with(folder); });
  }

  // buffer_body points at the file's bytes instead of copying them, which needs a non-const
  // pointer; HEAD keeps Content-Length but sends no body.
  void send_file(tcp::socket& socket, const Request& request, const StaticFile& file) {
    http::response<http::buffer_body> res{http::status::ok, request.version()};
    res.set(http::field::server, "mervo-pad");
    res.set(http::field::content_type, content_type_for(file.path));
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::cache_control, "no-cache");
    res.keep_alive(request.keep_alive());
    res.content_length(file.data.size());
    if (request.method() == http::verb::head) {
      res.body().data = nullptr;
      res.body().size = 0;
    } else {
      res.body().data = const_cast<std::uint8_t*>(file.data.data());
      res.body().size = file.data.size();
    }
    res.body().more = false;
    beast::error_code ec;
    http::write(socket, res, ec);
  }

  // Moves the accepted descriptor onto a per-connection io_context. The buffer survives across
  // loop turns so that bytes already read past one request start the next one. Request bodies are
  // limited to 1 MiB.
  void serve_connection(tcp::socket accepted) {
    // Each connection gets an io_context of its own so a WebSocket can run asynchronous reads on this thread.
    auto conn_io = std::make_unique<asio::io_context>();
    beast::error_code ec;
    auto endpoint = accepted.local_endpoint(ec);
    tcp::socket socket(*conn_io, endpoint.protocol(), accepted.release(ec));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      Request request = parser.release();
      if (!host_header_allowed(std::string_view(request[http::field::host].data(), request[http::field::host].size()),
                               allowed_hosts)) {
        reply(socket, request, http::status::forbidden, "Forbidden: unknown host\n", "text/plain; charset=utf-8");
        if (!request.keep_alive()) break;
        continue;
      }
      auto route = routes.find(path_of(request));
      if (route != routes.end()) {
        RequestImpl web_request(*this, conn_io, socket, request);
        route->second(web_request);
        // After a route that did not upgrade, the connection is closed even if keep-alive was
        // asked for.
        if (web_request.upgraded()) return;  // the WebSocket owned the connection
        break;
      }
      serve_static(socket, request);
      if (!request.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

WebServer::WebServer() : impl_(std::make_unique<Impl>()) {}
WebServer::~WebServer() { stop(); }

void WebServer::handle(std::string path, WebHandler handler) { impl_->routes[std::move(path)] = std::move(handler); }
void WebServer::serve_files(std::vector<StaticFile> files) { impl_->files = std::move(files); }
void WebServer::allow_host(std::string host) { impl_->allowed_hosts.push_back(host_without_port(host)); }

// Splits at the last colon, so "[::1]:0" gives the host "::1" and the port "0". Only the first
// resolved endpoint is bound. The return value is the real bound address, which gives the chosen
// port when port 0 was requested.
Result<std::string> WebServer::listen(std::string_view host_port) {
  auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return Error("listen tcp " + std::string(host_port) + ": missing port in address");
  std::string host(host_port.substr(0, colon));
  std::string port(host_port.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";  // the local API has no login: never face the network
  try {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(host, port);
    auto endpoint = results.begin()->endpoint();
    impl_->acceptor.emplace(impl_->io);
    impl_->acceptor->open(endpoint.protocol());
    impl_->acceptor->set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor->bind(endpoint);
    impl_->acceptor->listen(asio::socket_base::max_listen_connections);
    auto bound = impl_->acceptor->local_endpoint();
    // The host it listens on becomes a valid Host header value too.
    impl_->allowed_hosts.push_back(host);
    std::string address = bound.address().to_string();
    if (bound.address().is_v6()) address = "[" + address + "]";
    return address + ":" + std::to_string(bound.port());
  } catch (const boost::system::system_error& e) {
    // Dropping the acceptor keeps serve() reporting that nothing is listening.
    impl_->acceptor.reset();
    return Error("listen tcp " + std::string(host_port) + ": " + e.code().message());
  }
}

Status WebServer::serve() {
  if (!impl_->acceptor) return Error("http: server is not listening");
  // Transient accept errors are retried; running out of descriptors or buffers pauses for 100 ms
  // first; any other error ends serve().
  while (!impl_->stopping) {
    beast::error_code ec;
    tcp::socket socket(impl_->io);
    impl_->acceptor->accept(socket, ec);
    if (impl_->stopping) break;
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return Error("accept: " + ec.message());
    }
    std::thread([impl = impl_.get(), s = std::move(socket)]() mutable { impl->serve_connection(std::move(s)); }).detach();
  }
  return {};
}

// exchange() lets only the first call act, whether it comes from user code or from the destructor.
// Shutting down the listening socket lets an accept blocked in serve() return, and then the
// stopping flag ends the loop.
void WebServer::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  if (impl_->acceptor) {
    beast::error_code ec;
    ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
    impl_->acceptor->close(ec);
  }
}

}  // namespace mervo
