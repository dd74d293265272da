/*
 * Keeps the pad's address book in two places, contact files named "<address>.node" in a folder and
 * the known-pads map plus contact list in PadState, and reads single pads and searches from the
 * directory service. A lookup tries the in-memory book first and, on a miss, asks the directory's
 * "pad/<address>" endpoint, decodes the padaddr, connaddr and alias fields and stores the result
 * back into the book. Saving a contact first asks the directory for the pad's connect address,
 * then writes the file. ab_save and ab_delete change only the files; the in-memory book follows
 * them at the next load_address_book, which replaces it whole.
 */
#include "pad/ab.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

#include "pad/json_records.h"
#include "platform/http_client.h"
#include "platform/ini.h"
#include "platform/log.h"

namespace mervo {

namespace {

// Also decides what counts as a contact file: the name must be longer than the suffix, so a file
// named just ".node" is ignored.
constexpr std::string_view kContactSuffix = ".node";

// The directory's errors go straight to standard output, without a line end.
void print_lookup_error(const std::string& text) {
  std::fputs(("Error " + text).c_str(), stdout);
  std::fflush(stdout);
}

// DnsUrl is joined straight to "pad/", so it must end with "/" for the path to be right; the
// address is encoded as one path segment.
std::string pad_url(PadState& state, std::string_view address) {
  return state.node_config.get().DnsUrl + "pad/" + percent_encode_segment(address);
}

// Names of the contact files in ascending byte order; none when the folder cannot be read.
std::vector<std::string> contact_file_names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  // A missing or unreadable folder yields no names, which load_address_book turns into an empty
  // address book.
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // Entries are filtered by name alone; "." and ".." fail the suffix test.
    if (name.size() > kContactSuffix.size() && name.ends_with(kContactSuffix)) names.push_back(std::move(name));
  }
  ::closedir(dir);
  // Sorting fixes the load order: when two files hold the same NodeAddress, the later one in this
  // order wins in the map while both stay in the contact list.
  std::sort(names.begin(), names.end());
  return names;
}

// An address that is safe as a file name: non-empty Base58 text.
bool valid_contact_address(std::string_view address) { return !address.empty() && is_base58(address); }

}  // namespace

NodePtr make_node(std::string username, std::string_view address, std::string ip_address_and_port) {
  auto node = std::make_shared<Node>();
  node->Username = std::move(username);
  node->Address = to_bytes(address);
  node->Pub = base58_decode(address).value_or(Bytes{});
  node->IpAddressAndPort = std::move(ip_address_and_port);
  node->Status = PadStatus::OFFLINE;
  return node;
}

NodePtr FindNodeByAddress(PadState& state, std::string_view node_address) {
  if (auto known = state.address_book.find(node_address)) return known;

  auto answer = http_get(pad_url(state, node_address), kDirectoryTimeout);
  // A transport failure is printed to stdout and gives null; a non-200 answer below gives null
  // with nothing printed.
  if (!answer) {
    print_lookup_error(answer.error().text());
    return nullptr;
  }
  if (answer->status != 200) return nullptr;
  auto record = decode_text_fields(answer->body, {"padaddr", "connaddr", "alias"});
  if (!record) {
    print_lookup_error(record.error().text());
    return nullptr;
  }
  auto& fields = *record;
  // The answer must name the very address asked for; a record about another pad is dropped rather
  // than cached under the wrong key.
  if (fields["padaddr"] != node_address) return nullptr;
  auto node = make_node(fields["alias"], fields["padaddr"], fields["connaddr"]);
  // Cached so the next lookup of this address needs no request.
  state.address_book.store(node);
  return node;
}

Result<std::string> getNodeIpAddressAndPort(PadState& state, std::string_view pad_address) {
  auto answer = http_get(pad_url(state, pad_address), kDirectoryTimeout);
  if (!answer) {
    LOG_DEBUG("Error ", answer.error());
    return answer.error();
  }
  LOG_DEBUG("Body : ", answer->body);
  auto record = decode_text_fields(answer->body, {"padaddr", "connaddr", "alias"});
  // Unlike FindNodeByAddress, padaddr is not compared with the address asked for, so whatever
  // connaddr the record holds is returned.
  if (!record) return std::string();  // the directory's status is not looked at; a body without a record gives nothing
  return (*record)["connaddr"];
}

std::string ab_search(PadState& state, std::string_view key) {
  auto answer = http_get(state.node_config.get().DnsUrl + "searchPADs/" + percent_encode_segment(key), kDirectoryTimeout);
  if (!answer) {
    LOG_DEBUG("Error ", answer.error());
    // A failed request and an empty answer body both come back as an empty string.
    return {};
  }
  LOG_DEBUG("Body : ", answer->body);
  return answer->body;
}

std::string address_book_folder(const PadState& state) {
  return state.exPath + "/" + state.node_config.get().AddressBookFolder;
}

void load_address_book(PadState& state, const std::string& ab_folder) {
  LOG_DEBUG(ab_folder);
  std::map<std::string, NodePtr> nodes;
  AddrBook contacts;
  for (const auto& name : contact_file_names(ab_folder)) {
    std::string path = ab_folder + "/" + name;
    auto file = load_ini(path);
    if (!file) {
      // A broken contact file must not make the pad unusable: skip it.
      LOG_ERROR("Fail to read file: ", path, ": ", file.error());
      continue;
    }
    std::string username = file->get("node", "Username");
    std::string ip = file->get("node", "IpAddressAndPort");
    std::string address = file->get("node", "NodeAddress");
    // make_node Base58-decodes the address into Pub, so an address that is not Base58 gives a node
    // with an empty Pub, which check_sign then refuses.
    nodes[address] = make_node(username, address, ip);
    contacts.AddressBook.push_back(Contact{username, address});
  }
  // The map and the list are built aside and handed over together, replacing the previous book
  // rather than merging into it.
  state.address_book.replace(std::move(nodes), std::move(contacts));
}

Status ab_save(PadState& state, const Contact& contact) {
  LOG_DEBUG("Saving contact");
  // The address becomes part of a file name; Base58 text holds no "/" or ".", so it cannot leave
  // the folder.
  if (!valid_contact_address(contact.NodeAddress)) return Error("wrong NodeAddress");
  // The directory must know the pad; its connect address is what the file stores.
  auto connect_address = getNodeIpAddressAndPort(state, contact.NodeAddress);
  if (!connect_address) {
    LOG_DEBUG("wrong NodeAddress: ", connect_address.error());
    return Error("wrong NodeAddress");
  }
  IniFile file;
  file.set("node", "Username", contact.Username);
  file.set("node", "NodeAddress", contact.NodeAddress);
  file.set("node", "IpAddressAndPort", *connect_address);
  auto text = write_ini(file);
  if (!text) return text.error();
  // With the default folder, address "abc" is written to "<exPath>/nodes.ab/abc.node", readable
  // and writable by the owner only.
  return write_file_atomically(address_book_folder(state) + "/" + contact.NodeAddress + std::string(kContactSuffix), *text,
                               0600);
}

Status ab_delete(PadState& state, const Contact& contact) {
  LOG_DEBUG("Deleting contact");
  if (!valid_contact_address(contact.NodeAddress)) return Error("wrong NodeAddress");
  std::error_code ec;
  std::string path = address_book_folder(state) + "/" + contact.NodeAddress + std::string(kContactSuffix);
  // remove returns false without setting ec when the file did not exist, hence the fixed text for
  // that case.
  if (!std::filesystem::remove(path, ec)) {
    Error error("remove " + path + ": " + (ec ? ec.message() : "no such file or directory"));
    LOG_DEBUG("cannot delete ab file: ", error);
    return error;
  }
  return {};
}

}  // namespace mervo
