/*
 * Sends one GET or POST over plain HTTP/1.1 and returns the status and whole body, or an Error.
 * perform turns the URL into a Target with parse_target, builds the request and hands both to an
 * Exchange. The Exchange chains resolve, connect, write and read as asynchronous steps on its own
 * io_context, and runs that context until the steps end or the time limit passes. Every failure,
 * from a bad URL to a thrown exception, comes back as an Error value.
 */
#include "platform/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace mervo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Target {
  std::string host;
  std::string port;
  std::string path;
};

Result<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("parse \"" + std::string(url) + "\": " + parsed.error().message());
  if (parsed->scheme() != "http") return Error("unsupported protocol scheme \"" + std::string(parsed->scheme()) + "\"");
  Target t;
  t.host = parsed->host_address();
  if (t.host.empty()) return Error("http: no Host in request URL");
  t.port = parsed->has_port() ? std::string(parsed->port()) : "80";
  t.path = parsed->encoded_resource().empty() ? "/" : std::string(parsed->encoded_resource());
  if (t.path.front() != '/') t.path.insert(t.path.begin(), '/');
  return t;
}

// One request on its own io_context; every step is asynchronous so that one
// deadline can cut the whole exchange short.
class Exchange {
 public:
  Exchange(Target target, http::request<http::string_body> request, HttpTimeout timeout)
      : target_(std::move(target)), request_(std::move(request)), timeout_(timeout) {}

  Result<HttpResponse> run() {
    // The stream's timer covers connect, write and read; when it fires, the pending step ends with
    // beast::error::timeout, which finish turns into the deadline message.
    if (timeout_) stream_.expires_after(*timeout_);
    // Each handler starts the next step only on success, and every step that stops the chain ends
    // in finish, which sets done_ and error_.
    resolver_.async_resolve(target_.host, target_.port, [this](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return finish(ec, "dial tcp");
      stream_.async_connect(results, [this](beast::error_code ec2, const tcp::endpoint&) {
        if (ec2) return finish(ec2, "dial tcp");
        http::async_write(stream_, request_, [this](beast::error_code ec3, std::size_t) {
          if (ec3) return finish(ec3, "write");
          http::async_read(stream_, buffer_, parser_, [this](beast::error_code ec4, std::size_t) {
            finish(ec4, "read");
          });
        });
      });
    });
    if (timeout_) {
      // The resolver is not covered by the stream's timer: stop the whole exchange at the deadline.
      io_.run_for(*timeout_ + std::chrono::milliseconds(50));
      if (!done_) return Error(deadline_text());
    } else {
      io_.run();
    }
    if (error_) return *error_;
    HttpResponse response;
    response.status = static_cast<int>(parser_.get().result_int());
    response.body = std::move(parser_.get().body());
    return response;
  }

 private:
  std::string deadline_text() const {
    return "Get \"http://" + target_.host + ":" + target_.port + std::string(request_.target()) +
           "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  }

  // Runs as the last handler of the exchange. Shutdown errors are ignored, since a socket that
  // never connected has nothing to shut down.
  void finish(beast::error_code ec, const char* step) {
    done_ = true;
    if (ec == beast::error::timeout) {
      error_ = Error(deadline_text());
    } else if (ec) {
      error_ = Error(std::string(step) + " " + target_.host + ":" + target_.port + ": " + ec.message());
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::io_context io_;
  tcp::resolver resolver_{io_};
  beast::tcp_stream stream_{io_};
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
  Target target_;
  http::request<http::string_body> request_;
  HttpTimeout timeout_;
  bool done_ = false;
  std::optional<Error> error_;
};

Result<HttpResponse> perform(http::verb verb, std::string_view url, std::string_view content_type, std::string_view body,
                             HttpTimeout timeout) {
  auto target = parse_target(url);
  if (!target) return target.error();
  http::request<http::string_body> request{verb, target->path, 11};
  // The Host field always carries the port, even the default one: "h:80".
  request.set(http::field::host, target->host + ":" + target->port);
  request.set(http::field::user_agent, "mervo-pad");
  // Only a POST carries a body; prepare_payload sets its Content-Length from it.
  if (verb == http::verb::post) {
    request.set(http::field::content_type, content_type);
    request.body() = std::string(body);
    request.prepare_payload();
  }
  // Exceptions thrown while building or running the exchange become an Error instead of leaving
  // perform.
  try {
    Exchange exchange(std::move(*target), std::move(request), timeout);
    return exchange.run();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

Result<HttpResponse> http_get(std::string_view url, HttpTimeout timeout) {
  return perform(http::verb::get, url, {}, {}, timeout);
}

Result<HttpResponse> http_post(std::string_view url, std::string_view content_type, std::string_view body,
                               HttpTimeout timeout) {
  return perform(http::verb::post, url, content_type, body, timeout);
}

std::string percent_encode_segment(std::string_view text) {
  // Unreserved characters and the sub-delimiters allowed in a segment stay; "/" and "%" do not.
  boost::urls::encoding_opts opts;
  return boost::urls::encode(text, boost::urls::pchars, opts);
}

}  // namespace mervo
