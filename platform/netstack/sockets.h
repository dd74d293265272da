// TCP sockets of the stack behind mervo::Conn and mervo::Listener.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/conn.h"
#include "platform/netstack/netstack.h"

namespace mervo::netstack::detail {

// device: the lwIP interface name the socket is bound to ("" for none).
Result<std::unique_ptr<Listener>> listen_tcp(const std::string& device, const Ipv4Endpoint& endpoint);
Result<std::unique_ptr<Conn>> dial_tcp(const std::string& device, const Ipv4Endpoint& endpoint,
                                      std::chrono::milliseconds timeout);

}  // namespace mervo::netstack::detail
