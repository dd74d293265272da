/*
 * Keeps pads in one SQLite file through a single writer connection and a pool of read-only
 * connections. open creates the file with owner-only rights, opens the writer in WAL mode, brings
 * the schema up to date through migrate, and only then opens the readers. Writes take
 * writer_mutex; reads lease a reader from ReaderPool and wait while none is free. Each Connection
 * caches its prepared statements, and a Query borrows one of them and resets it on destruction,
 * which must happen before the lease returns the connection to the pool.
 */
#include "directory/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace mervo::directory {

// A function-local static built on first call, so every insert that hits a constraint returns this
// same Error object.
const Error& ErrTaken() {
  static const Error taken("pad address, tunnel key or tunnel address already taken");
  return taken;
}

namespace {

// Each entry brings the schema from the version before it to its own number (index + 1).
constexpr const char* kMigrations[] = {
    // 1: the pads. alias_fold holds the alias with ASCII letters lower-cased, for searching.
    "CREATE TABLE pads("
    "  id INTEGER PRIMARY KEY,"
    "  padaddr TEXT NOT NULL UNIQUE,"
    "  alias TEXT NOT NULL,"
    "  alias_fold TEXT NOT NULL,"
    "  wg_pub_key TEXT NOT NULL UNIQUE,"
    "  wg_shared_key TEXT NOT NULL,"
    "  vpnip INTEGER NOT NULL UNIQUE,"
    "  created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')));",
};
// Equals the number of migrations, so adding an entry to kMigrations raises it by one.
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));
// A connection waits up to five seconds for a lock held elsewhere before a step fails with
// SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;

// A null db is what sqlite3_open_v2 leaves when it cannot allocate a handle, so there is no error
// message to ask for.
Error sqlite_error(sqlite3* db, std::string_view what) {
  return Error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// A prepared statement in use; resetting it on the way out ends its read
// transaction, so a reading connection never keeps an old snapshot.
class Query {
 public:
  // Borrows the statement; the Connection that prepared it owns it and finalizes it.
  Query(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  // Reset ends the statement's read transaction, and clearing the bindings drops the copied
  // values, so the cached statement starts clean next time.
  ~Query() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as the result of fold_case
    // may die right after bind. A failure is only recorded and then surfaces from step() as
    // SQLITE_RANGE, so a chain of binds needs one check.
    if (sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) bind_failed_ = true;
    return *this;
  }
  Query& bind(int index, std::int64_t number) {
    if (sqlite3_bind_int64(statement_, index, number) != SQLITE_OK) bind_failed_ = true;
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return bind_failed_ ? SQLITE_RANGE : sqlite3_step(statement_); }

  // A NULL column gives a null pointer and thus an empty string. The byte count is read after the
  // text call, so it matches the text returned.
  std::string text(int column) const {
    auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
  }
  std::int64_t number(int column) const { return sqlite3_column_int64(statement_, column); }
  bool is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  // Column order must match every SELECT here: padaddr, alias, wg_pub_key, wg_shared_key, vpnip.
  PadRecord record() const {
    return PadRecord{text(0), text(1), text(2), text(3), static_cast<Ipv4>(number(4))};
  }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_;
  bool bind_failed_ = false;
};

class Connection {
 public:
  // Statements are finalized before the handle is closed.
  ~Connection() {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close_v2(db_);
  }

  // The open flags lack SQLITE_OPEN_CREATE, so the file must already exist; open() makes it first.
  // NOMUTEX drops SQLite's own locking, so each connection must be used by one thread at a time,
  // which writer_mutex and ReaderPool provide.
  static Result<std::unique_ptr<Connection>> open(const std::string& path, bool reader) {
    std::unique_ptr<Connection> connection(new Connection);
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &connection->db_, flags, nullptr) != SQLITE_OK) {
      return sqlite_error(connection->db_, "cannot open database " + path);
    }
    sqlite3_extended_result_codes(connection->db_, 1);
    sqlite3_busy_timeout(connection->db_, kBusyTimeoutMs);
    // Readers refuse writes, map up to 256 MiB (268435456 bytes) and cache 64 MiB (a negative size
    // counts KiB). The writer sets WAL so readers keep working while it writes, and FULL syncs
    // each commit.
    const char* setup = reader ? "PRAGMA query_only=ON; PRAGMA mmap_size=268435456; PRAGMA cache_size=-65536;"
                               : "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;";
    // On failure the unique_ptr is dropped, and the destructor closes the half-set-up handle.
    if (auto status = connection->exec(setup); !status) return status.error();
    return connection;
  }

  // Constant SQL only: nothing from outside is ever part of the text.
  Status exec(const char* sql) {
    // Prefers the message sqlite3_exec hands back, which must be freed with sqlite3_free, and
    // falls back to the handle's last error.
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      Error error(std::string("database error: ") + (message ? message : sqlite3_errmsg(db_)));
      sqlite3_free(message);
      return error;
    }
    return {};
  }

  // The first use of an SQL text inserts a null entry and prepares into it; a failed prepare
  // erases that entry so the next call tries again. The key is the pointer, so callers pass string
  // literals, and the same text at two addresses would be prepared twice.
  Result<std::unique_ptr<Query>> query(const char* sql) {
    auto& statement = statements_[sql];
    if (!statement && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
      statements_.erase(sql);
      return sqlite_error(db_, "cannot prepare statement");
    }
    return std::make_unique<Query>(db_, statement);
  }

  sqlite3* db() const { return db_; }

 private:
  Connection() = default;
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;  // keyed by the constant SQL text
};

// Hands out reading connections, one thread at a time each.
class ReaderPool {
 public:
  // Takes no lock: it is called only while open builds the store, before any take().
  void add(std::unique_ptr<Connection> connection) {
    free_.push_back(connection.get());
    owned_.push_back(std::move(connection));
  }

  // Gives its connection back when destroyed; every Query made on it must be gone by then.
  class Lease {
   public:
    Lease(ReaderPool& pool, Connection* connection) : pool_(pool), connection_(connection) {}
    ~Lease() { pool_.give_back(connection_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_; }

   private:
    ReaderPool& pool_;
    Connection* connection_;
  };

  // Blocks until a reader is free. With one reader, all reads run one after another; the last
  // connection returned is the next handed out.
  Lease take() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [&] { return !free_.empty(); });
    Connection* connection = free_.back();
    free_.pop_back();
    return Lease(*this, connection);
  }

 private:
  // Notifies after the lock is released, so the woken thread can take the mutex at once.
  void give_back(Connection* connection) {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(connection);
    }
    available_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<Connection*> free_;
  std::vector<std::unique_ptr<Connection>> owned_;
};

// A new database file is made by us, readable by its owner only: it holds pre-shared keys.
Status create_private_file_if_missing(const std::string& path) {
  // O_EXCL creates the file only when it is absent, with mode 0600 narrowed further by the umask.
  // An existing file is left as it is, whatever its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return Error("cannot create database " + path + ": " + std::strerror(errno));
}

// BEGIN IMMEDIATE takes the write lock before the version is read, so two processes cannot both
// run the same migration. On a fresh file schema_version is empty, MAX gives NULL, which reads as
// 0, so migration 1 runs and the version 1 is recorded; on the next open version equals
// kSchemaVersion and only COMMIT runs.
Status migrate(Connection& writer) {
  if (auto status = writer.exec("BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL);");
      !status) {
    return status;
  }
  // The rollback's own status is ignored so that the first error is the one reported.
  auto rollback_with = [&](Error error) {
    (void)writer.exec("ROLLBACK;");
    return error;
  };
  int version = 0;
  {
    auto query = writer.query("SELECT MAX(version) FROM schema_version");
    if (!query.ok()) return rollback_with(query.error());
    if ((*query)->step() != SQLITE_ROW) return rollback_with(sqlite_error(writer.db(), "cannot read schema version"));
    version = static_cast<int>((*query)->number(0));
  }
  // A file written by a later schema is refused rather than used.
  if (version > kSchemaVersion) {
    return rollback_with(Error("database schema version " + std::to_string(version) + " is newer than this program (" +
                               std::to_string(kSchemaVersion) + ")"));
  }
  // Each migration and its version row run inside the same transaction, so a failure rolls back
  // every step of this open.
  for (int next = version; next < kSchemaVersion; ++next) {
    if (auto status = writer.exec(kMigrations[next]); !status) return rollback_with(status.error());
    auto query = writer.query("INSERT INTO schema_version(version) VALUES(?1)");
    if (!query.ok()) return rollback_with(query.error());
    if ((*query)->bind(1, std::int64_t{next + 1}).step() != SQLITE_DONE) {
      return rollback_with(sqlite_error(writer.db(), "cannot record schema version"));
    }
  }
  return writer.exec("COMMIT;");
}

// Binds key to ?1 and reads at most the first row; both columns looked up are UNIQUE, so there is
// never a second.
Result<std::optional<PadRecord>> find_one(Connection& connection, const char* sql, std::string_view key) {
  auto query = connection.query(sql);
  if (!query.ok()) return query.error();
  int step = (*query)->bind(1, key).step();
  if (step == SQLITE_DONE) return std::optional<PadRecord>();
  if (step != SQLITE_ROW) return sqlite_error(connection.db(), "lookup failed");
  return std::optional<PadRecord>((*query)->record());
}

// Stops at the first failed step and drops the rows already read.
Result<std::vector<PadRecord>> collect(Query& query) {
  std::vector<PadRecord> records;
  for (;;) {
    int step = query.step();
    if (step == SQLITE_DONE) return records;
    if (step != SQLITE_ROW) return sqlite_error(query.db(), "query failed");
    records.push_back(query.record());
  }
}

}  // namespace

// writer_mutex serializes every write on the single writer connection; reads go through readers.
struct SqliteStore::Impl {
  std::mutex writer_mutex;
  std::unique_ptr<Connection> writer;
  ReaderPool readers;
};

SqliteStore::SqliteStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqliteStore::~SqliteStore() = default;

int SqliteStore::current_schema_version() { return kSchemaVersion; }

// At least one reader is opened even when readers is 0, so take() always has a connection to wait
// for. Readers are opened after migrate, so they see the finished schema.
Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::string& path, unsigned readers) {
  if (auto status = create_private_file_if_missing(path); !status) return status.error();
  auto impl = std::make_unique<Impl>();
  auto writer = Connection::open(path, false);
  if (!writer.ok()) return writer.error();
  impl->writer = std::move(*writer);
  if (auto status = migrate(*impl->writer); !status) return status.error();
  for (unsigned i = 0; i < std::max(readers, 1u); ++i) {
    auto reader = Connection::open(path, true);
    if (!reader.ok()) return reader.error();
    impl->readers.add(std::move(*reader));
  }
  return std::unique_ptr<SqliteStore>(new SqliteStore(std::move(impl)));
}

// The lease is held for the whole lookup and given back when the function returns.
Result<std::optional<PadRecord>> SqliteStore::find(std::string_view padaddr) {
  auto reader = impl_->readers.take();
  return find_one(*reader, "SELECT padaddr, alias, wg_pub_key, wg_shared_key, vpnip FROM pads WHERE padaddr = ?1", padaddr);
}

Result<std::optional<PadRecord>> SqliteStore::find_by_wg_pub_key(std::string_view wg_pub_key) {
  auto reader = impl_->readers.take();
  return find_one(*reader, "SELECT padaddr, alias, wg_pub_key, wg_shared_key, vpnip FROM pads WHERE wg_pub_key = ?1",
                  wg_pub_key);
}

// Extended result codes are on, so the low byte names the class: SQLITE_CONSTRAINT_UNIQUE is 2067,
// and 2067 & 0xff is 19, SQLITE_CONSTRAINT. Any constraint failure, on padaddr, wg_pub_key or
// vpnip, is reported as ErrTaken.
Status SqliteStore::insert(const PadRecord& record) {
  std::lock_guard lock(impl_->writer_mutex);
  auto query = impl_->writer->query(
      "INSERT INTO pads(padaddr, alias, alias_fold, wg_pub_key, wg_shared_key, vpnip) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  if (!query.ok()) return query.error();
  int step = (*query)
                 ->bind(1, record.padaddr)
                 .bind(2, record.alias)
                 .bind(3, fold_case(record.alias))
                 .bind(4, record.wg_pub_key)
                 .bind(5, record.wg_shared_key)
                 .bind(6, std::int64_t{record.vpnip})
                 .step();
  if (step == SQLITE_DONE) return {};
  if ((step & 0xff) == SQLITE_CONSTRAINT) return ErrTaken();
  return sqlite_error(impl_->writer->db(), "cannot store pad");
}

// An empty query or a zero limit returns an empty list without touching the database. The alias is
// matched through its folded form, so "Bob" finds "BOBBY", while the address prefix is compared as
// written.
Result<std::vector<PadRecord>> SqliteStore::search(std::string_view query_text, std::size_t limit) {
  if (query_text.empty() || limit == 0) return std::vector<PadRecord>();
  auto reader = impl_->readers.take();
  // instr() takes the query as plain text: no wildcard characters to escape.
  auto query = reader->query(
      "SELECT padaddr, alias, wg_pub_key, wg_shared_key, vpnip FROM pads"
      " WHERE instr(alias_fold, ?1) > 0 OR substr(padaddr, 1, length(?2)) = ?2"
      " ORDER BY id LIMIT ?3");
  if (!query.ok()) return query.error();
  (*query)->bind(1, fold_case(query_text)).bind(2, query_text).bind(3, static_cast<std::int64_t>(limit));
  return collect(**query);
}

// ORDER BY id lists pads in registration order.
Result<std::vector<PadRecord>> SqliteStore::all() {
  auto reader = impl_->readers.take();
  auto query = reader->query("SELECT padaddr, alias, wg_pub_key, wg_shared_key, vpnip FROM pads ORDER BY id");
  if (!query.ok()) return query.error();
  return collect(**query);
}

// With first() = 10 and last() = 13: no pads gives 10; pads at 10 and 11 give 12 from the highest
// plus one; pads at 10, 11 and 13 reach the top, and the gap search returns 12. The result is only
// a candidate: a concurrent insert of the same address fails on the UNIQUE vpnip column with
// ErrTaken. Pads outside the pool are ignored.
Result<std::optional<Ipv4>> SqliteStore::next_free_address(const AddressPool& pool) {
  auto reader = impl_->readers.take();
  const auto first = std::int64_t{pool.first()};
  const auto last = std::int64_t{pool.last()};
  auto highest = reader->query("SELECT MAX(vpnip) FROM pads WHERE vpnip BETWEEN ?1 AND ?2");
  if (!highest.ok()) return highest.error();
  if ((*highest)->bind(1, first).bind(2, last).step() != SQLITE_ROW) return sqlite_error(reader->db(), "address query failed");
  if ((*highest)->is_null(0)) return std::optional<Ipv4>(pool.first());
  // Below the top of the pool the next address is simply the highest plus one, even when lower
  // addresses are free.
  if (auto top = (*highest)->number(0); top < last) return std::optional<Ipv4>(static_cast<Ipv4>(top + 1));

  // The top of the pool is taken: look for the lowest gap.
  auto gap = reader->query(
      "SELECT ?1 AS free WHERE NOT EXISTS (SELECT 1 FROM pads WHERE vpnip = ?1)"
      " UNION ALL "
      "SELECT vpnip + 1 FROM pads p WHERE vpnip BETWEEN ?1 AND ?2 - 1"
      " AND NOT EXISTS (SELECT 1 FROM pads q WHERE q.vpnip = p.vpnip + 1)"
      " ORDER BY free LIMIT 1");
  if (!gap.ok()) return gap.error();
  // The first branch offers first() itself when no pad holds it; the second offers each held
  // address plus one whose successor is free, up to last(). Pads at 10 to 13 leave both branches
  // empty.
  int step = (*gap)->bind(1, first).bind(2, last).step();
  // No row means every address from first() to last() is held: the pool is full.
  if (step == SQLITE_DONE) return std::optional<Ipv4>();
  if (step != SQLITE_ROW) return sqlite_error(reader->db(), "address query failed");
  return std::optional<Ipv4>(static_cast<Ipv4>((*gap)->number(0)));
}

}  // namespace mervo::directory
