// The pad's records and the process-wide state that every area shares.
//
// main() owns one PadState and hands it to the areas that need it, so tests
// can run two pads in one process.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mervo-vpn/config.h"
#include "pad/messagetype.h"
#include "pad/peer_network.h"
#include "platform/channel.h"
#include "platform/codec.h"
#include "platform/error.h"
#include "platform/guarded.h"

namespace mervo {

// The session key state agreed with one peer. X25519 keys are kept as their
// raw 32 bytes; a zero Ttl means no exchange ever completed.
struct SessionKeys {
  Bytes Priv;
  Bytes Pub;
  std::chrono::steady_clock::time_point Ttl{};
  std::array<std::uint8_t, 32> Key{};
};

// The record of one pad, own or peer. Records of peers are shared between the
// command channel and the listener's connections; their Skey is read and
// written only through skey()/set_skey()/update_skey(), under a short lock of
// the record's own that is never held across a network wait.
class Node {
 public:
  std::string Username;
  Bytes Address;  // the Base58 address text, as bytes
  Bytes Pub;      // the decoded Ed25519 public key (32 bytes when the address is well formed)
  std::string IpAddressAndPort;
  PadStatus Status = PadStatus::OFFLINE;

  Node() = default;
  Node(const Node& other);
  Node& operator=(const Node& other);

  SessionKeys skey() const;
  void set_skey(SessionKeys keys);
  template <class Fn>
  decltype(auto) update_skey(Fn&& fn) {
    std::lock_guard lock(skey_mutex_);
    return std::forward<Fn>(fn)(skey_);
  }

  std::string address_text() const { return to_text(Address); }

 private:
  mutable std::mutex skey_mutex_;
  SessionKeys skey_;
};

using NodePtr = std::shared_ptr<Node>;

struct NodeConfig {
  std::string Username;
  std::string PadAddr;
  std::string IpAddressAndPort;
  std::string AddressBookFolder;
  std::string WebClientHostAndPort;
  std::string PrivateKey;
  std::string DnsUrl;
};

// The unlocked identity: 64-byte Ed25519 private key (seed then public key) and the 32-byte public key.
struct AuthKeys {
  Bytes Priv;
  Bytes Pub;
};

struct Contact {
  std::string Username;     // JSON "alias"
  std::string NodeAddress;  // JSON "padaddress"
};

struct AddrBook {
  std::vector<Contact> AddressBook;  // JSON "addressbook"
};

struct TextMessage {
  std::string PadAddress;  // JSON "padaddress"
  std::string Text;        // JSON "text"
};

// The tunnel settings in text form, as the configuration file gives them.
using VpnConfig = vpn::Config;

// Known pads: the contacts of the address book folder plus every pad a
// directory lookup found since the last load. One lock guards the map and the
// contact list; a load swaps both in whole.
class AddressBook {
 public:
  NodePtr find(std::string_view address) const;
  // Stores the record under its address text, replacing any earlier one.
  void store(NodePtr node);
  void replace(std::map<std::string, NodePtr> nodes, AddrBook contacts);
  AddrBook contacts() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, NodePtr, std::less<>> address_book_;
  AddrBook addr_book_;
};

inline constexpr const char* kGatewayProbeAddress = "100.64.0.1:80";

struct PadState {
  PadState();

  std::string exPath;       // the configuration folder
  std::string vpn_address;  // the "address" flag
  bool flag_no_vpn = false;

  // Base URL of the directory service built into the program; tests point it elsewhere.
  std::string builtin_directory_url;
  std::string builtin_vpn_endpoint_host;
  std::string gateway = kGatewayProbeAddress;

  TunnelHooks tunnel;

  // Ends the process; tests replace it to observe the exit instead.
  std::function<void(int)> exit_process = [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  };

  Guarded<NodeConfig> node_config;
  Guarded<Node> mynode;
  Guarded<AuthKeys> mykeys;  // replaced as one unit; signing takes the same lock
  Guarded<VpnConfig> vpncfg;
  AddressBook address_book;

  // The two queues to the event channel share one hub so it can wait on both.
  std::shared_ptr<ChannelHub> queue_hub = std::make_shared<ChannelHub>();
  Channel<TextMessage> screen_msg{queue_hub};
  Channel<int> close_event{queue_hub};
};

// "http://" + host + ":8020/mervo-pad/"
std::string directory_base_url(std::string_view host);

}  // namespace mervo
