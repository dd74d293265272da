/*
 * Builds and runs a tunnel: a user-space WireGuard device joined to a netstack interface and a
 * host UDP socket. create makes the device and interface, configures the device, binds the socket,
 * dispatches the start work, then starts a receive thread and a timer thread. Each engine call
 * returns a wg::Output, which dispatch carries out: datagrams go to the socket and packets go into
 * the interface through inbound. The threads share Impl through raw pointers. stop sets the flag
 * and joins both threads, then drops the interface with its sender, and only then closes the
 * socket.
 */
#include "mervo-vpn/internal/wireguard/wireguard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "mervo-vpn/logger.h"

namespace mervo::vpn::wireguard {

namespace {

constexpr auto kTickInterval = std::chrono::milliseconds(100);
constexpr int kReceivePollMs = 100;  // how soon the receive loop notices a stop
// The drain is capped so that even a steady flood returns to the stopped() check after at most 256
// datagrams.
constexpr int kReceiveBurst = 256;   // datagrams taken per wake-up

std::string errno_text(int code) { return std::strerror(code); }

std::optional<sockaddr_in> to_sockaddr(const wg::Endpoint& endpoint) {
  // The socket is AF_INET, so IPv6 endpoints give nothing and send_datagram drops datagrams
  // addressed to them.
  if (endpoint.ip.v6) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  std::memcpy(&address.sin_addr, endpoint.ip.bytes.data(), 4);
  return address;
}

wg::Endpoint from_sockaddr(const sockaddr_in& address) {
  // Only the four address bytes and the port are filled; every other field stays
  // default-constructed.
  wg::Endpoint endpoint;
  std::memcpy(endpoint.ip.bytes.data(), &address.sin_addr, 4);
  endpoint.port = ntohs(address.sin_port);
  return endpoint;
}

}  // namespace

Result<AddressPrefix> parse_address_prefix(std::string_view text) {
  const std::string quoted = "invalid address with prefix \"" + std::string(text) + "\": ";
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return Error(quoted + "no '/'");
  const std::string host(text.substr(0, slash));
  const std::string_view bits = text.substr(slash + 1);
  in_addr v4{};
  in6_addr v6{};
  int max_bits = 32;
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1) {
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return Error(quoted + "the tunnel stack carries IPv4 only");
    return Error(quoted + "bad address");
  }
  int prefix = -1;
  const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  // from_chars accepts "-1", so the range check is needed. The end check refuses "24x", and the
  // leading-zero rule refuses "024" but lets "0" through.
  if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix < 0 || prefix > max_bits ||
      (bits.size() > 1 && bits.front() == '0')) {
    return Error(quoted + "bad bits after slash: \"" + std::string(bits) + "\"");
  }
  // The host is returned as written, not re-formatted from the parsed bytes.
  return AddressPrefix{host, prefix};
}

struct Wireguard::Impl {
  wg::SystemPlatform platform;
  std::unique_ptr<wg::Device> device;
  std::shared_ptr<netstack::Interface> iface;
  // dispatch checks for null before delivering, so once stop clears it, decrypted packets are
  // dropped instead of reaching an interface being destroyed.
  std::atomic<netstack::Interface*> inbound{nullptr};  // set once the interface exists
  int udp = -1;
  std::uint16_t port = 0;

  std::mutex stop_mutex;
  std::condition_variable stop_signal;
  // Guarded by stop_mutex; the receive loop reads it under the lock, and the timer's wait_for
  // wakes on it at once.
  bool stopping = false;
  std::thread receiver;
  std::thread timer;
  std::atomic<int> last_send_errno{0};

  void dispatch(const wg::Output& work) {
    // Runs on the receive, timer and interface sender threads, and in create, so it touches only
    // the socket, the atomics and the interface's input.
    for (const auto& datagram : work.datagrams) send_datagram(datagram);
    if (auto* to = inbound.load()) {
      for (const auto& packet : work.packets) to->input(packet);
    }
  }

  void send_datagram(const wg::Datagram& datagram) {
    const auto address = to_sockaddr(datagram.to);
    // With no socket (before open_transport or after stop) or an IPv6 destination, the datagram is
    // dropped without a log line.
    if (!address || udp < 0) return;
    const ssize_t sent = ::sendto(udp, datagram.bytes.data(), datagram.bytes.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    if (sent >= 0) {
      last_send_errno = 0;
      return;
    }
    // The device reports errors only, and a failing route only once in a row.
    const int code = errno;
    // exchange compares the stored code with the new one. The same errno three times in a row logs
    // once; a different errno logs at once; a success resets the code to 0, so the next failure
    // logs again.
    if (last_send_errno.exchange(code) != code) {
      logger().error("wireguard: failed to send datagram",
                     {{"endpoint", datagram.to.text()}, {"err", errno_text(code)}});
    }
  }

  Status open_transport(std::string_view bind_to) {
    auto where = netstack::parse_ipv4_endpoint(bind_to, true);
    if (!where.ok()) return Error("udp transport: " + where.error().text());
    // SOCK_CLOEXEC keeps the descriptor out of any child process the program starts.
    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp < 0) return Error("udp transport: " + errno_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(where->port);
    address.sin_addr.s_addr = htonl(where->address);
    // On failure udp stays set; the half-built tunnel's destructor runs stop, which closes it.
    if (::bind(udp, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return Error("udp transport: bind " + std::string(bind_to) + ": " + errno_text(errno));
    }
    socklen_t length = sizeof address;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return Status();
  }

  bool stopped() {
    std::lock_guard lock(stop_mutex);
    return stopping;
  }

  void receive_loop() {
    // 65536 bytes holds any UDP payload, so recvfrom does not truncate a datagram.
    std::vector<std::uint8_t> buffer(65536);
    while (!stopped()) {
      pollfd entry{udp, POLLIN, 0};
      // Timeouts and poll errors both loop back to the stop check, which bounds how long stop
      // waits to about 100 ms.
      const int ready = ::poll(&entry, 1, kReceivePollMs);
      if (ready <= 0) continue;
      // Drain what is there before polling again (bounded, so a stop is still seen).
      for (int burst = 0; burst < kReceiveBurst; ++burst) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        // MSG_DONTWAIT makes an empty socket fail with EAGAIN, which ends the drain instead of
        // blocking.
        const ssize_t n = ::recvfrom(udp, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) break;
        if (from.sin_family != AF_INET) continue;
        // The buffer is reused by the next recvfrom, so the ByteView is valid only during this
        // call.
        dispatch(
            device->receive_datagram(wg::ByteView(buffer.data(), static_cast<std::size_t>(n)), from_sockaddr(from)));
      }
    }
  }

  void timer_loop() {
    std::unique_lock lock(stop_mutex);
    // The predicate ends the loop once stopping is set; otherwise it times out every 100 ms and
    // ticks. The lock is released around the tick so stop() can set the flag while a tick is being
    // dispatched.
    while (!stop_signal.wait_for(lock, kTickInterval, [&] { return stopping; })) {
      lock.unlock();
      dispatch(device->tick());
      lock.lock();
    }
  }

  void stop() {
    {
      std::lock_guard lock(stop_mutex);
      stopping = true;
    }
    stop_signal.notify_all();
    if (receiver.joinable()) receiver.join();
    if (timer.joinable()) timer.join();
    // Cleared after both loops are joined and before the interface is dropped, so the sender
    // thread's last dispatches deliver nothing to it.
    inbound = nullptr;
    iface.reset();  // joins the sender thread, the last user of the device and the socket
    // The socket is closed last because the sender thread may still call sendto until
    // iface.reset() returns.
    if (udp >= 0) ::close(udp);
    udp = -1;
  }
};

Wireguard::Wireguard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Every destruction runs stop, including tunnels from create's error returns; the joinable and udp
// checks skip threads never started and a socket never opened.
Wireguard::~Wireguard() { impl_->stop(); }

Result<std::shared_ptr<Wireguard>> Wireguard::create(const AddressPrefix& address, std::string_view config_text,
                                                     std::string_view udp_bind) {
  auto impl = std::make_unique<Impl>();
  wg::DeviceOptions device_options;
  device_options.mtu = MTU;
  impl->device = std::make_unique<wg::Device>(impl->platform, device_options);

  // The stack's interface: its packets go to the device for encryption.
  netstack::InterfaceOptions options;
  options.address = address.address;
  options.prefix_length = 32;  // the one local address; everything else goes through the tunnel
  options.mtu = MTU;
  options.dns_servers = {kDnsServer};
  // The raw Impl pointer outlives the move into Wireguard, and the callback, run on the
  // interface's sender thread, finds the device already built.
  auto* raw = impl.get();
  auto iface = netstack::Interface::create(
      options, [raw](std::span<const std::uint8_t> packet) { raw->dispatch(raw->device->send_ip_packet(packet)); });
  if (!iface.ok()) return iface.error();
  impl->iface = *iface;
  // Set only now; until then dispatch drops packets instead of delivering them.
  impl->inbound = impl->iface.get();
  // From here on, an error return destroys the tunnel, and its destructor runs stop.
  auto tunnel = std::shared_ptr<Wireguard>(new Wireguard(std::move(impl)));

  logger().debug("setting vpn config...");
  if (auto applied = tunnel->impl_->device->configure(config_text); !applied.ok()) return applied.error();

  logger().debug("bringing device up...");
  if (auto opened = tunnel->impl_->open_transport(udp_bind); !opened.ok()) return opened.error();
  Impl* running = tunnel->impl_.get();
  // The start work is dispatched after the socket is bound, so its datagrams can leave, and before
  // the threads start.
  running->dispatch(running->device->start());
  running->receiver = std::thread([running] { running->receive_loop(); });
  running->timer = std::thread([running] { running->timer_loop(); });
  return tunnel;
}

Result<std::unique_ptr<Listener>> Wireguard::ListenTCP(std::string_view address) {
  return impl_->iface->listen_tcp(address);
}

Result<std::unique_ptr<Conn>> Wireguard::DialContext(std::string_view address,
                                                    std::chrono::steady_clock::time_point deadline) {
  // Rounding up keeps 0.4 ms left as 1 ms rather than 0; a deadline already passed gives a timeout
  // error without dialing.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return Error("dial tcp " + std::string(address) + ": " + netstack::timeout_error().text());
  return impl_->iface->dial_tcp(address, left);
}

const netstack::Interface& Wireguard::stack() const { return *impl_->iface; }
std::vector<wg::PeerStatus> Wireguard::peers() const { return impl_->device->peers(); }
wg::DropCounts Wireguard::drops() const { return impl_->device->drops(); }
std::uint16_t Wireguard::udp_port() const { return impl_->port; }

Result<std::shared_ptr<Wireguard>> New(const Config& conf) {
  // With vpn::config, each Endpoint() call resolves the name again, and a name that does not
  // resolve gives empty text, which fails this check.
  if (!isValidVpnEndpoint(conf.Endpoint())) return Error("invalid vpn endpoint format");
  logger().debug("creating tun device", {{"address", conf.Endpoint()}});
  auto address = parse_address_prefix(conf.Address());
  if (!address.ok()) return address.error();
  // ToWGConfigString calls Endpoint() once more, so the endpoint written may come from a separate
  // lookup.
  return Wireguard::create(*address, ToWGConfigString(conf));
}

}  // namespace mervo::vpn::wireguard
