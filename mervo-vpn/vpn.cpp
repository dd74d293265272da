#include "mervo-vpn/vpn.h"

#include <openssl/crypto.h>

#include <mutex>

#include "mervo-vpn/logger.h"

namespace mervo::vpn {

namespace {

struct Current {
  // OpenSSL cleans up at exit in an exit handler; set it up first so that its
  // handler runs after this object's destructor has stopped the tunnel's threads.
  Current() { OPENSSL_init_crypto(0, nullptr); }
  std::mutex mutex;
  std::shared_ptr<wireguard::Wireguard> vpn;  // the current tunnel
};

Current& state() {
  static Current current;
  return current;
}

void set_current(std::shared_ptr<wireguard::Wireguard> next) {
  std::shared_ptr<wireguard::Wireguard> previous;
  {
    std::lock_guard lock(state().mutex);
    previous = std::exchange(state().vpn, std::move(next));
  }
  // A replaced tunnel stops here (or when its last dial returns), outside the lock.
}

Error not_running() { return Error("vpn is not running"); }

}  // namespace

std::shared_ptr<wireguard::Wireguard> current() {
  std::lock_guard lock(state().mutex);
  return state().vpn;
}

Status Start(const Config& conf) {
  auto decoded = NewConfig(conf);
  if (!decoded.ok()) return decoded.error();
  auto tunnel = wireguard::New(*decoded);
  set_current(tunnel.ok() ? *tunnel : nullptr);
  if (!tunnel.ok()) {
    logger().error("failed to create wireguard vpn", {{"err", tunnel.error().text()}});
    return tunnel.error();
  }
  return Status();
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address) {
  auto tunnel = current();
  if (!tunnel) return not_running();
  return tunnel->ListenTCP(address);
}

Result<std::unique_ptr<Conn>> DialTimeout(std::string_view network, std::string_view address,
                                          std::chrono::milliseconds timeout) {
  if (network != "tcp" && network != "tcp4") return Error("dial " + std::string(network) + ": unknown network");
  auto tunnel = current();
  if (!tunnel) return not_running();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return tunnel->DialContext(address, deadline);
}

}  // namespace mervo::vpn
