// PadStore on an SQLite file: WAL journal, schema version table with
// migrations, bound parameters only. One writing connection and a few reading
// connections, each used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "directory/pad_store.h"

namespace mervo::directory {

class SqliteStore final : public PadStore {
 public:
  // Creates the file (mode 0600) and its schema when missing, migrates an older one.
  static Result<std::unique_ptr<SqliteStore>> open(const std::string& path, unsigned readers = 4);
  ~SqliteStore() override;

  Result<std::optional<PadRecord>> find(std::string_view padaddr) override;
  Result<std::optional<PadRecord>> find_by_wg_pub_key(std::string_view wg_pub_key) override;
  Status insert(const PadRecord& record) override;
  Result<std::vector<PadRecord>> search(std::string_view query, std::size_t limit) override;
  Result<std::vector<PadRecord>> all() override;
  Result<std::optional<Ipv4>> next_free_address(const AddressPool& pool) override;

  // The schema version this build writes.
  static int current_schema_version();

  struct Impl;

 private:
  explicit SqliteStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mervo::directory
