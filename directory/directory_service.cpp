/*
 * Routes directory requests by method and path to registration, lookup, search and the
 * VPN-endpoint answer, keeping all state in the pad store and optionally telling a gateway.
 * Registration runs under one mutex. A pad already stored with the same keys is sent to the
 * gateway again and answered 200. Otherwise its tunnel key must be unused, the next free pool
 * address is taken, the gateway gets the peer, and only then is the record stored. A failed insert
 * is undone on the gateway. Storage errors are logged and become 500 replies.
 */
#include "directory/directory_service.h"

#include "platform/log.h"

namespace mervo::directory {

namespace {

Reply json_error(unsigned status, std::string_view message) { return Reply{status, error_json(message)}; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Reply store_failure(const Error& error) {
  LOG_ERROR("directory storage failed: ", error.text());
  return json_error(500, "storage failure");
}

}  // namespace

// Only %XX with two hex digits, in either case, is decoded, so "a%2Fb" gives "a/b". A '%' with
// fewer than two characters after it, as in "ab%4", or with a non-hex digit after it gives
// nullopt.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

DirectoryService::DirectoryService(PadStore& store, DirectorySettings settings, PeerProvisioner* gateway)
    : store_(store), settings_(std::move(settings)), gateway_(gateway) {}

Reply DirectoryService::handle(std::string_view method, std::string_view target, std::string_view body) {
  // The query and fragment are cut off before routing, so "/mervo-pad/getvpn?x=1" routes as
  // "getvpn".
  target = target.substr(0, target.find_first_of("?#"));
  if (!target.starts_with(kBasePath)) return json_error(404, "not found");
  const std::string_view route = target.substr(kBasePath.size());

  // A route that takes one path segment: "pad/<address>", "searchPADs/<query>".
  auto segment_after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!route.starts_with(prefix)) return std::nullopt;
    return route.substr(prefix.size());
  };
  // Gives nullopt when the method matches and a 405 reply otherwise, so each route returns the
  // refusal if there is one.
  auto only = [&](std::string_view wanted) -> std::optional<Reply> {
    if (method == wanted) return std::nullopt;
    return json_error(405, "method not allowed");
  };

  if (route == "register") {
    if (auto refused = only("POST")) return *refused;
    return register_pad(body);
  }
  if (route == "getvpn") {
    if (auto refused = only("GET")) return *refused;
    return vpn_endpoint();
  }
  for (std::string_view prefix : {"pad/", "searchPADs/"}) {
    auto raw = segment_after(prefix);
    if (!raw) continue;
    if (auto refused = only("GET")) return *refused;
    // The slash check runs on the raw text, so "pad/a/b" is 404 but an encoded "%2F" stays inside
    // the decoded segment. An empty segment, as in "pad/", is passed on as an empty string.
    if (raw->find('/') != std::string_view::npos) return json_error(404, "not found");
    auto segment = percent_decode(*raw);
    if (!segment) return json_error(400, "bad percent-encoding in path");
    return prefix == "pad/" ? find_pad(*segment) : search_pads(*segment);
  }
  return json_error(404, "not found");
}

// Gives nullopt only when the pad address is unknown. Any reply it returns ends the registration:
// a storage error, a 409 for different keys, a gateway failure or the repeated 200 answer.
std::optional<Reply> DirectoryService::existing_registration(const RegistrationRequest& request) {
  auto existing = store_.find(request.padaddr);
  if (!existing.ok()) return store_failure(existing.error());
  if (!existing->has_value()) return std::nullopt;
  const PadRecord& record = **existing;
  if (!same_keys(record, request)) {
    LOG_DEBUG("registration refused: ", request.padaddr, " is registered with other keys");
    return json_error(409, "pad address already registered with other keys");
  }
  // The same pad asking again: make sure the gateway knows it, answer as before.
  if (gateway_) {
    // Sending the peer again restores it on a gateway that lost it. A failure here leaves the
    // store untouched.
    if (auto status = gateway_->add_peers({&record, 1}); !status) {
      LOG_ERROR("cannot add pad ", record.padaddr, " to the gateway: ", status.error().text());
      return json_error(500, "gateway provisioning failed");
    }
  }
  LOG_DEBUG("pad ", record.padaddr, " registered again as ", ipv4_text(record.vpnip));
  return Reply{200, registration_response_json(record, settings_.gateway_public_key)};
}

Reply DirectoryService::register_pad(std::string_view body) {
  auto request = parse_registration_request(body);
  if (!request.ok()) {
    LOG_DEBUG("registration refused: ", request.error().text());
    return json_error(400, request.error().text());
  }
  // The lock also spans the gateway calls, so a slow gateway holds up other registrations. Lookups
  // and searches do not take it.
  std::lock_guard lock(registration_mutex_);
  if (auto answer = existing_registration(*request)) return *answer;

  // Two pads on one tunnel key would take each other's place on the gateway.
  auto key_owner = store_.find_by_wg_pub_key(request->wg_pub_key);
  if (!key_owner.ok()) return store_failure(key_owner.error());
  if (key_owner->has_value()) {
    LOG_DEBUG("registration refused: tunnel key of ", request->padaddr, " is used by another pad");
    return json_error(409, "tunnel public key already registered by another pad");
  }

  auto address = store_.next_free_address(settings_.pool);
  if (!address.ok()) return store_failure(address.error());
  if (!address->has_value()) {
    LOG_ERROR("address pool ", settings_.pool.text(), " is exhausted");
    return json_error(503, "address pool exhausted");
  }

  PadRecord record{request->padaddr, request->alias, request->wg_pub_key, request->wg_shared_key, **address};
  // The gateway is told first and the store second. A gateway failure therefore leaves nothing
  // stored, and a failed insert is undone just below.
  if (gateway_) {
    if (auto status = gateway_->add_peers({&record, 1}); !status) {
      LOG_ERROR("cannot add pad ", record.padaddr, " to the gateway: ", status.error().text());
      return json_error(500, "gateway provisioning failed");
    }
  }
  if (auto stored = store_.insert(record); !stored) {
    if (gateway_) {
      // A failed removal is only logged; the reply still reports the insert failure.
      if (auto undone = gateway_->remove_peer(record); !undone) {
        LOG_ERROR("cannot remove unstored pad ", record.padaddr, " from the gateway: ", undone.error().text());
      }
    }
    // ErrTaken from the insert becomes 409; any other insert error becomes 500.
    if (stored.error().same(ErrTaken())) return json_error(409, "pad already registered");
    return store_failure(stored.error());
  }
  LOG_DEBUG("registered pad ", record.padaddr, " as ", ipv4_text(record.vpnip));
  return Reply{201, registration_response_json(record, settings_.gateway_public_key)};
}

Reply DirectoryService::find_pad(std::string_view padaddr) {
  auto found = store_.find(padaddr);
  if (!found.ok()) return store_failure(found.error());
  if (!found->has_value()) return json_error(404, "pad not found");
  return Reply{200, pad_json(**found, settings_.pad_port)};
}

Reply DirectoryService::search_pads(std::string_view query) {
  // The store is asked for at most kMaxSearchResults matches.
  auto found = store_.search(query, kMaxSearchResults);
  if (!found.ok()) return store_failure(found.error());
  return Reply{200, search_answer_json(*found)};
}

Reply DirectoryService::vpn_endpoint() const { return Reply{200, vpn_endpoint_json(settings_.endpoint_host)}; }

// With no gateway this succeeds without reading the store. Otherwise every stored pad goes in a
// single add_peers call, and its failure is returned as is.
Status DirectoryService::provision_all() {
  if (!gateway_) return {};
  auto pads = store_.all();
  if (!pads.ok()) return pads.error();
  if (auto status = gateway_->add_peers(*pads); !status) return status;
  LOG_DEBUG("added ", pads->size(), " stored pads to the gateway");
  return {};
}

}  // namespace mervo::directory
