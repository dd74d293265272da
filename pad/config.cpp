/*
 * Fills PadState's configuration from INI files in the executable's folder. loadConfig reads
 * "mervo-pad.conf"; when that fails it marks the own node NOCONFIG and hands over to
 * load_default_config, which reads the defaults file or falls back to values built from the tunnel
 * address. With the file present the order of steps matters: AddressBookFolder is published before
 * the address book is loaded, the rest of [mynode] and the own node follow, and the tunnel
 * endpoint is fetched last, before the [vpn] section is assembled.
 */
#include "pad/config.h"

#include "pad/ab.h"
#include "pad/newnode.h"
#include "platform/ini.h"
#include "platform/log.h"

namespace mervo {

namespace {

NodeConfig built_in_defaults(const PadState& state) {
  NodeConfig defaults;
  defaults.IpAddressAndPort = state.vpn_address + ":2000";
  defaults.AddressBookFolder = "nodes.ab";
  defaults.WebClientHostAndPort = state.vpn_address + ":8080";
  defaults.DnsUrl = state.builtin_directory_url;
  return defaults;
}

}  // namespace

void load_default_config(PadState& state) {
  std::string path = state.exPath + "/" + kDefaultConfigFileName;
  auto file = load_ini(path);
  if (!file) {
    LOG_ERRORF("error loading default configuration from %s, error=%s", path, file.error());
    state.node_config.set(built_in_defaults(state));
    return;
  }
  // Unlike the built-in defaults, nothing here comes from vpn_address; every value is read from
  // [mynode].
  NodeConfig config;
  config.AddressBookFolder = file->get("mynode", "AddressBookFolder");
  config.IpAddressAndPort = file->get("mynode", "IpAddressAndPort");
  config.WebClientHostAndPort = file->get("mynode", "WebClientHostAndPort");
  config.DnsUrl = file->get("mynode", "DnsUrl");
  state.node_config.set(std::move(config));
}

void loadConfig(PadState& state) {
  std::string path = state.exPath + "/" + kConfigFileName;
  auto file = load_ini(path);
  if (!file) {
    LOG_DEBUGF("error loading configuration from %s, error=%s", path, file.error());
    LOG_DEBUG("falling back to default configuration", "Status", String(PadStatus::NOCONFIG));
    Node empty;
    empty.Status = PadStatus::NOCONFIG;
    state.mynode.set(empty);
    load_default_config(state);
    return;
  }

  // Starting from the current node_config keeps any field this function never sets.
  NodeConfig config = state.node_config.get();
  config.AddressBookFolder = file->get("mynode", "AddressBookFolder");
  config.PrivateKey = file->get("mynode", "PrivateKey");
  // Published before load_address_book because address_book_folder reads AddressBookFolder from
  // node_config.
  state.node_config.set(config);

  std::string ab_folder = address_book_folder(state);
  LOG_DEBUG(ab_folder);
  load_address_book(state, ab_folder);

  config.Username = file->get("mynode", "Username");
  config.PadAddr = file->get("mynode", "NodeAddress");
  config.IpAddressAndPort = file->get("mynode", "IpAddressAndPort");
  config.WebClientHostAndPort = file->get("mynode", "WebClientHostAndPort");
  config.DnsUrl = file->get("mynode", "DnsUrl");
  state.node_config.set(config);

  Node own;
  own.Username = config.Username;
  own.Address = to_bytes(config.PadAddr);
  own.IpAddressAndPort = config.IpAddressAndPort;
  own.Status = PadStatus::OFFLINE;
  state.mynode.set(own);

  // The endpoint query always goes to the built-in directory, whatever DnsUrl says.
  auto host = getVpnEndpoint(state.builtin_directory_url + "getvpn");
  if (!host) {
    // Without an endpoint the tunnel cannot be configured; the return leaves vpncfg untouched
    // should exit_process come back.
    state.exit_process(1);
    return;
  }

  VpnConfig vpn;
  vpn.PrivateKey = file->get("vpn", "PrivateKey");
  vpn.Address = file->get("vpn", "Address");
  vpn.PublicKey = file->get("vpn", "PublicKey");
  vpn.PresharedKey = file->get("vpn", "PresharedKey");
  vpn.AllowedIP = file->get("vpn", "AllowedIPs");
  vpn.PersistentKeepalive = file->get("vpn", "PersistentKeepalive");
  // The host comes from the directory and the port is fixed: host "h" gives "h:" followed by
  // kTunnelEndpointPort.
  vpn.Endpoint = *host + ":" + kTunnelEndpointPort;
  state.vpncfg.set(std::move(vpn));
}

}  // namespace mervo
