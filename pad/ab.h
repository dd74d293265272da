// The address book (contact files on disk, known pads in memory) and the
// directory service's read operations: one pad by address, and search.
#pragma once

#include <string>
#include <string_view>

#include "pad/state.h"
#include "platform/error.h"

namespace mervo {

inline constexpr std::chrono::seconds kDirectoryTimeout{1};

// The shared record of a pad: from the address book, else fetched from the
// directory and kept there. nullptr stands for every failure.
NodePtr FindNodeByAddress(PadState& state, std::string_view node_address);

// Only the connect address of a pad, whatever the directory's status code.
Result<std::string> getNodeIpAddressAndPort(PadState& state, std::string_view pad_address);

// The directory's answer to a search, byte for byte; empty on failure.
std::string ab_search(PadState& state, std::string_view key);

// Replaces the known pads and the contact list with the contact files of
// `ab_folder`. A file that cannot be loaded is skipped with an error line.
void load_address_book(PadState& state, const std::string& ab_folder);

Status ab_save(PadState& state, const Contact& contact);
Status ab_delete(PadState& state, const Contact& contact);

// The address book folder: configuration folder, "/", AddressBookFolder.
std::string address_book_folder(const PadState& state);

// A pad record built from an address text (Pub is its Base58 decoding, possibly empty).
NodePtr make_node(std::string username, std::string_view address, std::string ip_address_and_port);

}  // namespace mervo
