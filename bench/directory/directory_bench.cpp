// Lookups and searches per second with 100 000 stored pads: on the SQLite
// store directly and over HTTP on loopback (one connection per request).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "directory/directory_service.h"
#include "directory/http_server.h"
#include "directory/sqlite_store.h"
#include "tests/directory/test_support.h"

namespace mervo::directory {
namespace {

constexpr int kPads = 100'000;
// The ten words alternate lower and upper case and cycle by i % 10, so each word starts 10 000
// aliases. A search for "ALICE" must therefore match across case to find them.
const char* const kWords[] = {"alice", "Bob", "carol", "DAVE", "eve", "frank", "grace", "heidi", "ivan", "judy"};

struct Fixture {
  testing::TempDir dir;
  std::unique_ptr<SqliteStore> store;
  std::unique_ptr<DirectoryService> service;
  std::unique_ptr<HttpServer> server;
  std::vector<std::string> addresses;
  // The pool is parsed once. Its first address plus the pad's index gives each stored pad a
  // distinct vpnip.
  AddressPool pool = *AddressPool::parse("100.64.0.0/10");

  Fixture() {
    const std::string path = dir.file("pads.db");
    { auto created = SqliteStore::open(path); }  // makes the schema
    fill(path);
    store = std::move(*SqliteStore::open(path));
    // The server is started on port 0 and is reached later through port(), so the OS picks a free
    // port. Each request is handed straight to the service.
    service = std::make_unique<DirectoryService>(*store, DirectorySettings{pool, 2000, "", "gw"}, nullptr);
    server = std::move(*HttpServer::start("127.0.0.1", 0, [this](const HttpRequest& request) {
      return service->handle(request.method, request.target, request.body);
    }));
  }

  // Bulk load in one transaction; registering one by one would wait for the disk 100 000 times.
  void fill(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    // One statement is prepared and reused for every row. sqlite3_reset after each step rearms it
    // for the next bindings.
    sqlite3_prepare_v2(db,
                       "INSERT INTO pads(padaddr, alias, alias_fold, wg_pub_key, wg_shared_key, vpnip) "
                       "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                       -1, &insert, nullptr);
    for (int i = 0; i < kPads; ++i) {
      std::string padaddr = testing::random_pad_address();
      // One pad in a thousand carries a rare word; every pad carries a common one.
      std::string alias = std::string(kWords[i % 10]) + "-" + std::to_string(i) + (i % 1000 == 7 ? " zebra" : "");
      std::string folded = fold_case(alias), pub = testing::random_wg_key(), shared = testing::random_wg_key();
      sqlite3_bind_text(insert, 1, padaddr.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, alias.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, folded.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, pub.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, shared.c_str(), -1, SQLITE_TRANSIENT);
      // The addresses run sequentially from the pool's first one. A /10 holds over four million
      // addresses, so all 100 000 fit.
      sqlite3_bind_int64(insert, 6, pool.first() + static_cast<Ipv4>(i));
      sqlite3_step(insert);
      sqlite3_reset(insert);
      // The addresses are kept in insertion order, so lookups can pick stored pads by index.
      addresses.push_back(std::move(padaddr));
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

// This is a function-local static, so it is built once on first use, with initialisation safe
// across threads. All benchmarks and threads then share it.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_StoreFind(benchmark::State& state) {
  auto& f = fixture();
  // Each thread starts 7919 entries further along the list, so concurrent threads look up
  // different pads. The modulo wraps the index around.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto found = f.store->find(f.addresses[i++ % f.addresses.size()]);
    if (!found.ok() || !found->has_value()) state.SkipWithError("lookup failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreFind)->Threads(1)->Threads(4)->UseRealTime();

void BM_StoreSearch(benchmark::State& state, std::string query, std::size_t expected) {
  auto& f = fixture();
  for (auto _ : state) {
    auto found = f.store->search(query, kMaxSearchResults);
    if (!found.ok() || found->size() != expected) state.SkipWithError("unexpected search result");
  }
  state.SetItemsProcessed(state.iterations());
}
// Both "ALICE" (10 000 matches) and "zebra" (100 matches) expect exactly 50 results. The search
// must therefore stop at its result cap for both.
BENCHMARK_CAPTURE(BM_StoreSearch, common_alias, std::string("ALICE"), 50)->UseRealTime();
BENCHMARK_CAPTURE(BM_StoreSearch, rare_alias, std::string("zebra"), 50)->UseRealTime();
BENCHMARK_CAPTURE(BM_StoreSearch, no_match, std::string("nobody-here"), 0)->UseRealTime();

void BM_StoreSearchAddressPrefix(benchmark::State& state) {
  auto& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    // The first 10 characters of a stored address serve as a prefix query, which should find at
    // least the pad it came from.
    auto found = f.store->search(f.addresses[i++ % f.addresses.size()].substr(0, 10), kMaxSearchResults);
    if (!found.ok() || found->empty()) state.SkipWithError("prefix not found");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreSearchAddressPrefix)->UseRealTime();

void BM_StoreNextFreeAddress(benchmark::State& state) {
  auto& f = fixture();
  // Nothing is inserted between calls, so every iteration asks the same question of the same 100
  // 000 taken addresses.
  for (auto _ : state) benchmark::DoNotOptimize(f.store->next_free_address(f.pool));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreNextFreeAddress)->UseRealTime();

void BM_HttpLookup(benchmark::State& state) {
  auto& f = fixture();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    // Each call opens its own connection, so connection set-up is part of every measured lookup.
    auto answer = testing::http_call(f.server->port(), "GET", "/mervo-pad/pad/" + f.addresses[i++ % f.addresses.size()]);
    if (answer.status != 200) state.SkipWithError("lookup failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HttpLookup)->Threads(1)->Threads(4)->UseRealTime();

void BM_HttpSearch(benchmark::State& state, std::string query) {
  auto& f = fixture();
  for (auto _ : state) {
    auto answer = testing::http_call(f.server->port(), "GET", "/mervo-pad/searchPADs/" + query);
    if (answer.status != 200) state.SkipWithError("search failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_HttpSearch, common_alias, std::string("ALICE"))->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_HttpSearch, rare_alias, std::string("zebra"))->Threads(1)->Threads(4)->UseRealTime();

void BM_HttpRegister(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Building the request body is left out of the timing, so only the HTTP round trip and the
    // store write count.
    state.PauseTiming();
    std::string body = testing::registration_body(testing::random_pad_address(), "new pad", testing::random_wg_key(),
                                                  testing::random_wg_key());
    state.ResumeTiming();
    auto answer = testing::http_call(f.server->port(), "POST", "/mervo-pad/register", body);
    if (answer.status != 201) state.SkipWithError("registration failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// The count is fixed at 300 because each registration adds a pad to the shared store for good.
// This bounds how much the store grows.
BENCHMARK(BM_HttpRegister)->Iterations(300)->UseRealTime();

}  // namespace
}  // namespace mervo::directory

BENCHMARK_MAIN();
