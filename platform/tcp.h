// TCP over the host's own network, behind the Conn and Listener interfaces.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/conn.h"
#include "platform/error.h"

namespace mervo {

// Connects to "host:port" ("[v6]:port" for IPv6 literals; names are resolved,
// every address tried in turn) within `timeout` overall.
Result<std::unique_ptr<Conn>> dial_tcp(std::string_view host_port, std::chrono::milliseconds timeout);

// Listens on "host:port"; an empty host (":2000") means every interface,
// port 0 a free port. The address is reusable at once after a restart.
Result<std::unique_ptr<Listener>> listen_tcp(std::string_view host_port);

// The error of a read or write whose deadline passed (compare with same()).
const Error& tcp_timeout_error();
// The error of accept() on a closed listener (compare with same()).
const Error& listener_closed_error();

// "host:port" → {host, port}; brackets around an IPv6 host are removed.
Result<std::pair<std::string, std::string>> split_host_port(std::string_view host_port);

}  // namespace mervo
