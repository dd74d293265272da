/*
 * Implements the locked parts of the shared records. Node copies and the session-key accessors go
 * through each record's own mutex, and every AddressBook read and write goes through its single
 * mutex.
 */
#include "pad/state.h"

namespace mervo {

// The mutex is not copied. The source's keys are read through skey() under the source's lock, and
// the new record starts with a fresh mutex.
Node::Node(const Node& other)
    : Username(other.Username),
      Address(other.Address),
      Pub(other.Pub),
      IpAddressAndPort(other.IpAddressAndPort),
      Status(other.Status),
      skey_(other.skey()) {}

Node& Node::operator=(const Node& other) {
  if (this == &other) return *this;
  Username = other.Username;
  Address = other.Address;
  Pub = other.Pub;
  IpAddressAndPort = other.IpAddressAndPort;
  Status = other.Status;
  // other.skey() takes and releases the source's lock before set_skey locks this record, so the
  // two locks are never held at the same time.
  set_skey(other.skey());
  return *this;
}

SessionKeys Node::skey() const {
  std::lock_guard lock(skey_mutex_);
  return skey_;
}

void Node::set_skey(SessionKeys keys) {
  std::lock_guard lock(skey_mutex_);
  skey_ = std::move(keys);
}

NodePtr AddressBook::find(std::string_view address) const {
  std::lock_guard lock(mutex_);
  auto it = address_book_.find(address);
  return it == address_book_.end() ? nullptr : it->second;
}

void AddressBook::store(NodePtr node) {
  std::string key = node->address_text();
  std::lock_guard lock(mutex_);
  address_book_[key] = std::move(node);
}

void AddressBook::replace(std::map<std::string, NodePtr> nodes, AddrBook contacts) {
  // The new map is built before the lock is taken, so the lock covers only the two swaps.
  std::map<std::string, NodePtr, std::less<>> fresh(std::make_move_iterator(nodes.begin()), std::make_move_iterator(nodes.end()));
  std::lock_guard lock(mutex_);
  address_book_.swap(fresh);
  addr_book_ = std::move(contacts);
}

AddrBook AddressBook::contacts() const {
  std::lock_guard lock(mutex_);
  return addr_book_;
}

std::size_t AddressBook::size() const {
  std::lock_guard lock(mutex_);
  return address_book_.size();
}

std::string directory_base_url(std::string_view host) { return "http://" + std::string(host) + ":8020/mervo-pad/"; }

PadState::PadState()
    : builtin_directory_url(directory_base_url(MERVO_DIRECTORY_HOST)), builtin_vpn_endpoint_host(MERVO_VPN_ENDPOINT_HOST) {}

}  // namespace mervo
