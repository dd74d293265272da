/*
 * Turns the stored text settings into the decoded config and resolves the endpoint's host name for
 * the device layer. NewConfig decodes the three Base64 keys through decode_key and moves the bytes
 * into config, whose accessors return them as hex; the destructor wipes both secret keys.
 * EndpointConv splits the endpoint with split_host_port and passes an address through unchanged. A
 * name is resolved to its first address and joined with the port again, with an IPv6 result put in
 * brackets.
 */
#include "mervo-vpn/config.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <openssl/crypto.h>

namespace mervo::vpn {

namespace {

Result<Bytes> decode_key(std::string_view name, std::string_view text) {
  // Empty text gives empty bytes rather than an error, so a missing preshared key becomes an empty
  // presharedKey and PreSharedKey() later returns empty text.
  if (text.empty()) return Bytes{};
  auto decoded = base64_decode(text);
  if (!decoded) return Error("illegal base64 data in " + std::string(name));
  return std::move(*decoded);
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6 host]:port"; nothing when there is no port or a bare
// host holds colons.
std::optional<HostPort> split_host_port(std::string_view text) {
  // The last colon separates the port, so "[2001:db8::1]:51820" splits into "[2001:db8::1]" and
  // "51820", while "a:b:c" leaves "a:b" as the host, which is refused below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // A bracketed host must also end in ']' and loses both brackets; "[]" gives an empty host.
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;
  }
  // Only brackets are refused in the port; digits are not checked, so "name:" passes with an empty
  // port.
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

bool is_ip_address(const std::string& host) {
  unsigned char buffer[16];
  // The 16-byte buffer is large enough for an in6_addr, so it serves both families.
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string join_host_port(const std::string& host, const std::string& port) {
  // A colon here means an IPv6 address, which needs brackets so the port's colon stays separable:
  // "2001:db8::5" and "13231" give "[2001:db8::5]:13231".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::optional<std::string> first_address(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // The SOCK_DGRAM hint keeps each address from being listed once per socket type; only the first
  // entry is used, whatever its family.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::optional<std::string> text;
  char buffer[INET6_ADDRSTRLEN] = {};
  if (found->ai_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    if (inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer)) text = buffer;
  } else if (found->ai_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer)) text = buffer;
  }
  // The list is freed on both paths; an entry that is neither family, or fails inet_ntop, leaves
  // text empty and gives nothing.
  freeaddrinfo(found);
  return text;
}

}  // namespace

config::config(Bytes private_key, std::string address_, Bytes public_key, Bytes preshared_key, std::string allowed_ip,
               std::string endpoint_, std::string persistent_keepalive)
    : privateKey(std::move(private_key)),
      address(std::move(address_)),
      publicKey(std::move(public_key)),
      presharedKey(std::move(preshared_key)),
      allowedIP(std::move(allowed_ip)),
      endpoint(std::move(endpoint_)),
      persistentKeepalive(std::move(persistent_keepalive)) {}

config::~config() {
  // Keys do not linger in freed memory.
  if (!privateKey.empty()) OPENSSL_cleanse(privateKey.data(), privateKey.size());
  if (!presharedKey.empty()) OPENSSL_cleanse(presharedKey.data(), presharedKey.size());
}

std::string config::PrivateKey() const { return hex_encode(privateKey); }
std::string config::PublicKey() const { return hex_encode(publicKey); }
// An empty key maps to empty text, which makes ToWGConfigString leave out the preshared_key line.
std::string config::PreSharedKey() const { return presharedKey.empty() ? std::string() : hex_encode(presharedKey); }
// Each call resolves the host again through EndpointConv, so a name may resolve differently
// between calls, and a failed lookup gives empty text.
std::string config::Endpoint() const { return EndpointConv(endpoint); }
std::string config::Address() const { return address; }
std::string config::AllowedIPs() const { return allowedIP; }
std::string config::PersistentKeepalive() const { return persistentKeepalive; }

// Keys are decoded in the order private, public, preshared, and the first failure returns, for
// example "illegal base64 data in PublicKey". The other four settings are copied as text without
// checks.
Result<config> NewConfig(const Config& conf) {
  auto private_key = decode_key("PrivateKey", conf.PrivateKey);
  if (!private_key.ok()) return private_key.error();
  auto public_key = decode_key("PublicKey", conf.PublicKey);
  if (!public_key.ok()) return public_key.error();
  auto preshared_key = decode_key("PresharedKey", conf.PresharedKey);
  if (!preshared_key.ok()) return preshared_key.error();
  return config(std::move(*private_key), conf.Address, std::move(*public_key), std::move(*preshared_key),
                conf.AllowedIP, conf.Endpoint, conf.PersistentKeepalive);
}

std::string EndpointConv(std::string_view endpoint) {
  const auto parts = split_host_port(endpoint);
  if (!parts) return "";
  // "[2001:db8::5]:13231" comes back as given, since its unbracketed host parses as an address.
  if (is_ip_address(parts->host)) return std::string(endpoint);
  const auto address = first_address(parts->host);
  if (!address) return "";
  return join_host_port(*address, parts->port);
}

}  // namespace mervo::vpn
