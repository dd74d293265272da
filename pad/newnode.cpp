/*
 * Creates a new pad. It generates the identity and tunnel keys, makes the address book folder and
 * checks that both files can be created. Only then does it register with the directory service.
 * The answer fills the configuration file and the pad's own contact file, each written whole with
 * owner-only permissions. getVpnEndpoint reads a tunnel host from the directory, and
 * NewConfigFromCLI collects the form on the console.
 */
#include "pad/newnode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "pad/identity.h"
#include "pad/json_records.h"
#include "pad/wgtype.h"
#include "platform/console.h"
#include "platform/http_client.h"
#include "platform/ini.h"
#include "platform/log.h"

namespace mervo {

namespace {

// Settings files hold private keys, so only the owner may read or write them. Folders are
// owner-only as well.
constexpr mode_t kKeyFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

IniFile configuration_file(const PadState& state, const RegistrationForm& c, const GeneratedKeys& identity,
                           const wgtype::VPNKeys& vpn, const RegistrationResponse& answer) {
  std::string ip_and_port = answer.VPNAddress + ":" + c.VPN_PORT;
  IniFile file;
  file.set("mynode", "AddressBookFolder", "nodes.ab");
  file.set("mynode", "Username", c.Username);
  file.set("mynode", "NodeAddress", identity.NodeAddress);
  file.set("mynode", "PrivateKey", identity.PrivateKey);
  file.set("mynode", "IpAddressAndPort", ip_and_port);
  file.set("mynode", "WebClientHostAndPort", "127.0.0.1:8080");
  file.set("mynode", "DnsUrl", state.builtin_directory_url);
  file.set("vpn", "Address", answer.VPNAddress + "/32");
  file.set("vpn", "PrivateKey", vpn.PrivateKey);
  file.set("vpn", "PublicKey", answer.VPNServerPublicKey);
  file.set("vpn", "PresharedKey", vpn.PresharedKey);
  file.set("vpn", "AllowedIPs", "100.64.0.0/10");
  // The endpoint host comes from state and the port is fixed at 13231.
  file.set("vpn", "Endpoint", state.builtin_vpn_endpoint_host + ":" + kTunnelEndpointPort);
  file.set("vpn", "PersistentKeepalive", "30");
  return file;
}

// Repeats the configuration's username, address and peer address under a "node" section, for
// others to import as a contact.
IniFile own_contact_file(const RegistrationForm& c, const GeneratedKeys& identity, const RegistrationResponse& answer) {
  IniFile file;
  file.set("node", "Username", c.Username);
  file.set("node", "NodeAddress", identity.NodeAddress);
  file.set("node", "IpAddressAndPort", answer.VPNAddress + ":" + c.VPN_PORT);
  return file;
}

// Checks that a file could be created in its folder; nothing on disk changes
// until the file is written whole.
Status check_writable_folder(const std::string& path) {
  // Checks write and search rights on the parent folder. A denial reports errno through the same
  // "open <path>: <reason>" form a failed create would give.
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return Error("open " + path + ": " + std::error_code(errno, std::generic_category()).message());
  return {};
}

// Both an INI serialisation failure and a write failure are logged through failure_pattern, which
// takes the path and then the error.
Status write_settings(const std::string& path, const IniFile& file, const char* failure_pattern) {
  auto text = write_ini(file);
  Status written = text ? write_file_atomically(path, *text, kKeyFileMode) : Status(text.error());
  if (!written) {
    LOG_ERRORF(failure_pattern, path, written.error());
    return written;
  }
  // text holds a value here, since written succeeds only when serialisation did.
  LOG_DEBUGF("%d bytes written to %s", text->size(), path);
  return {};
}

}  // namespace

// Keys keep this order. For example,
// {"padaddr":"A","alias":"bob","wg_pub_key":"P","wg_shared_key":"S"}.
std::string encode_registration_request(const RegistrationRequest& r) {
  return encode_text_fields({{"padaddr", r.NodeAddress},
                             {"alias", r.Username},
                             {"wg_pub_key", r.VPNPublicKey},
                             {"wg_shared_key", r.VPNPresharedKey}});
}

// DnsUrl is joined to "register" with no separator added, so it has to carry its own trailing
// slash.
Result<RegistrationResponse> RequestRegistration(PadState& state, const RegistrationRequest& r) {
  std::string url = state.node_config.get().DnsUrl + "register";
  LOG_DEBUGF("POST %s", url);
  auto answer = http_post(url, "application/json", encode_registration_request(r), kRegistrationTimeout);
  if (!answer) {
    LOG_ERRORF("error registering new user %s", answer.error());
    return answer.error();
  }
  LOG_DEBUGF("received response, body: %s", answer->body);
  // A reply without vpnip or wg_server_pub_key is not an error here. It gives empty fields, which
  // then reach the written files.
  auto fields = decode_text_fields(answer->body, {"vpnip", "wg_server_pub_key"});
  if (!fields) {
    LOG_ERRORF("error parsing registration response: %s", fields.error());
    return fields.error();
  }
  return RegistrationResponse{(*fields)["vpnip"], (*fields)["wg_server_pub_key"]};
}

Result<std::string> getVpnEndpoint(std::string_view url) {
  auto answer = http_get(url, std::nullopt);
  if (!answer) {
    LOG_ERRORF("Error fetching URL: %v\n", answer.error());
    return answer.error();
  }
  // A missing or null "server" yields an empty host rather than an error.
  auto fields = decode_text_fields(answer->body, {"server"});
  if (!fields) {
    LOG_ERRORF("Error parsing JSON response: %v\n", fields.error());
    return fields.error();
  }
  return (*fields)["server"];
}

// Everything that can fail locally is done before registration, so a registration is not spent on
// files that cannot be written. The configuration is written before the contact file. If the
// second write fails, the first file stays on disk.
Status NewConfig(PadState& state, const RegistrationForm& c) {
  auto identity = GenerateKeys(c.Password);
  if (!identity) return identity.error();
  auto vpn = wgtype::GenerateVPNKeys();
  if (!vpn) return vpn.error();

  const std::string ab_folder = state.exPath + "/nodes.ab";
  const std::string config_path = state.exPath + "/mervo-pad.conf";
  // The contact file is named after the new pad address, for example <address>.node in the pad
  // folder.
  const std::string contact_path = state.exPath + "/" + identity->NodeAddress + ".node";

  LOG_DEBUGF("creating address book directory if necessary: %s", ab_folder);
  std::error_code ec;
  // This also creates exPath when it is missing.
  std::filesystem::create_directories(ab_folder, ec);
  if (ec) {
    LOG_ERRORF("error creating address book folder: %s", ec.message());
    return Error(ec.message());
  }
  ::chmod(ab_folder.c_str(), kFolderMode);

  LOG_DEBUGF("creating config file: %s", config_path);
  if (auto ok = check_writable_folder(config_path); !ok) {
    LOG_ERRORF("error creating config file, %s: %s", config_path, ok.error());
    return ok;
  }
  LOG_DEBUGF("creating host contact file: %s", contact_path);
  if (auto ok = check_writable_folder(contact_path); !ok) {
    LOG_ERRORF("error creating host contact file, %s: %s", contact_path, ok.error());
    return ok;
  }

  LOG_DEBUGF("registering new identity for %s...", c.Username);
  LOG_DEBUGF("node address: %s", identity->NodeAddress);
  LOG_DEBUGF("vpn public key: %s", vpn->PublicKey);
  // The directory receives the pad address, the username, and the tunnel's public and preshared
  // keys. The private tunnel key stays local.
  auto answer = RequestRegistration(state, RegistrationRequest{identity->NodeAddress, c.Username, vpn->PublicKey, vpn->PresharedKey});
  if (!answer) {
    LOG_ERRORF("registration request failed: %s", answer.error());
    return answer.error();
  }

  LOG_DEBUGF("creating new config file: %s", config_path);
  // If the configuration cannot be written, the contact file is not attempted.
  if (auto ok = write_settings(config_path, configuration_file(state, c, *identity, *vpn, *answer),
                               "error writing to config file, %s: %s");
      !ok)
    return ok;
  return write_settings(contact_path, own_contact_file(c, *identity, *answer), "error writing to host contact file, %s: %s");
}

// NewConfig's failures reach the user only through its log lines. The caller goes on to loadConfig
// either way.
void NewConfigFromCLI(PadState& state) {
  RegistrationForm form;
  // When stdin is not a terminal, read_line gets echo set to true, so input is read as it comes.
  // The newline after the password is printed only when echo was off.
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  auto ask = [&](const char* prompt, bool echo) {
    std::fputs(prompt, stdout);
    std::fflush(stdout);
    std::string answer = read_line(STDIN_FILENO, echo || !terminal);
    if (!echo && terminal) std::fputs("\n", stdout);
    return answer;
  };
  form.Username = ask("Enter username: ", true);
  form.VPN_IP = ask("Enter PAD(VPN) IP Address: ", true);
  form.VPN_PORT = ask("Enter PAD Port: ", true);
  form.Password = ask("Enter key password: ", false);
  (void)NewConfig(state, form);
}

}  // namespace mervo
