// Where the directory keeps its pads. SQLite is the default backend; the
// interface is small so that another database can stand behind it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "directory/address_pool.h"
#include "directory/pad_record.h"
#include "platform/error.h"

namespace mervo::directory {

// insert() fails with this error (compare with same()) when the address,
// the tunnel public key or the tunnel address is already taken.
const Error& ErrTaken();

class PadStore {
 public:
  virtual ~PadStore() = default;

  virtual Result<std::optional<PadRecord>> find(std::string_view padaddr) = 0;
  virtual Result<std::optional<PadRecord>> find_by_wg_pub_key(std::string_view wg_pub_key) = 0;
  virtual Status insert(const PadRecord& record) = 0;
  // Pads whose alias contains `query` (ASCII letters without regard to case)
  // or whose address starts with it, in registration order, at most `limit`.
  virtual Result<std::vector<PadRecord>> search(std::string_view query, std::size_t limit) = 0;
  virtual Result<std::vector<PadRecord>> all() = 0;
  // The lowest address of the pool that no pad holds once the highest held one
  // is reached; nullopt when the pool is full.
  virtual Result<std::optional<Ipv4>> next_free_address(const AddressPool& pool) = 0;
};

}  // namespace mervo::directory
