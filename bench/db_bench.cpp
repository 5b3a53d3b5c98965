// Throughput of the account store's two hot reads through the pool: N clients, each a
// coroutine issuing one statement after another, spread over T threads with one event loop
// each, for a fixed time.
//
//   db_bench URL exists|get|get4|get4p CLIENTS SECONDS ROWS [THREADS]
//
// Prints the operations per second. get4 is four GetAccount reads one after another, get4p
// the same four sent together (Pool::query_pipelined); each counts as four operations. Each client reads random ids in 1..ROWS; the pool allows
// as many connections as clients, as pgbench opens one per client. THREADS defaults to the
// number of cores (at most CLIENTS).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "db/pool.h"

namespace {

using Clock = std::chrono::steady_clock;

// The statements the account store sends for ExistsAccount and get_account.
constexpr const char* kExists = "SELECT EXISTS(SELECT 1 FROM accounts WHERE id = $1)";
constexpr const char* kGet =
    "SELECT id, username, password, color, firstname, lastname, email, created, stripe_id "
    "FROM accounts WHERE id = $1";

struct Counts {
  uint64_t done = 0;
  uint64_t failed = 0;
};

// Reads one GetAccount row; whether it is account id.
bool read_account(const auto& row, int32_t id) {
  int32_t got = 0, color = 0;
  std::string username, password, first, last, email, stripe;
  std::chrono::system_clock::time_point created;
  base::Error err = row.scan(got, username, db::Bytes{password}, color, first, last, email,
                             created, stripe);
  return !err && got == id;
}

base::Task<void> client(db::Pool& pool, std::string op, int rows, unsigned seed,
                        Clock::time_point end, Counts& counts) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> pick(1, rows);
  const bool get = op == "get";
  while (Clock::now() < end) {
    const int32_t id = pick(rng);
    if (op == "get4") {
      for (int i = 0; i < 4; ++i) {
        db::Row row = co_await pool.query_row(kGet, db::args(id + i > rows ? 1 : id + i));
        counts.failed += !read_account(row, id + i > rows ? 1 : id + i);
      }
      counts.done += 4;
      continue;
    }
    if (op == "get4p") {
      std::vector<db::Query> queries;
      for (int i = 0; i < 4; ++i) queries.push_back({kGet, db::args(id + i > rows ? 1 : id + i)});
      std::vector<db::Rows> got = co_await pool.query_pipelined(std::move(queries));
      for (int i = 0; i < 4; ++i) {
        db::Rows& r = got[static_cast<size_t>(i)];
        counts.failed += !r.next() || !read_account(r, id + i > rows ? 1 : id + i);
      }
      counts.done += 4;
      continue;
    }
    if (get) {
      int32_t got = 0, color = 0;
      std::string username, password, first, last, email, stripe;
      std::chrono::system_clock::time_point created;
      db::Row row = co_await pool.query_row(kGet, db::args(id));
      base::Error err = row.scan(got, username, db::Bytes{password}, color, first, last, email,
                                 created, stripe);
      counts.failed += err || got != id;
    } else {
      bool exists = false;
      db::Row row = co_await pool.query_row(kExists, db::args(id));
      counts.failed += row.scan(exists) || !exists;
    }
    ++counts.done;
  }
}

// Runs `clients` coroutines made by make on each of `threads` event loops (clients spread
// evenly), until they all end.
template <typename Make>
void run_clients(int clients, int threads, Make make) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      boost::asio::io_context io(1);
      for (int c = t; c < clients; c += threads) {
        boost::asio::co_spawn(io, make(c), boost::asio::detached);
      }
      io.run();
    });
  }
  for (auto& w : workers) w.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s URL exists|get|get4|get4p CLIENTS SECONDS ROWS [THREADS]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1], op = argv[2];
  const int clients = std::atoi(argv[3]);
  const int seconds = std::atoi(argv[4]);
  const int rows = std::atoi(argv[5]);
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int threads = std::min(clients, argc == 7 ? std::atoi(argv[6]) : cores);
  if ((op != "exists" && op != "get" && op != "get4" && op != "get4p") || clients < 1 || seconds < 1 || rows < 1 ||
      threads < 1) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  auto [pool, err] = db::Pool::open(url, {.max_connections = static_cast<unsigned>(clients)});
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }

  // Connections are made before timing starts, as pgbench reports tps without them: every
  // client holds one at the same moment.
  std::atomic<int> warm_failed{0};
  run_clients(clients, threads, [&](int) -> base::Task<void> {
    if (co_await pool->exec("SELECT pg_sleep(0.2)")) ++warm_failed;
  });
  if (warm_failed || pool->stats().open != static_cast<unsigned>(clients)) {
    std::fprintf(stderr, "could not open %d connections\n", clients);
    return 1;
  }

  std::vector<Counts> counts(static_cast<size_t>(clients));
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  run_clients(clients, threads, [&](int c) {
    return client(*pool, op, rows, static_cast<unsigned>(c) * 7919u + 1u, end,
                  counts[static_cast<size_t>(c)]);
  });
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  uint64_t done = 0, failed = 0;
  for (const Counts& c : counts) {
    done += c.done;
    failed += c.failed;
  }
  if (failed) {
    std::fprintf(stderr, "%llu of %llu operations failed\n",
                 static_cast<unsigned long long>(failed), static_cast<unsigned long long>(done));
    return 1;
  }
  std::printf("%.0f\n", static_cast<double>(done) / elapsed);
  // For counting per statement (system calls, instructions): the exact number of operations.
  if (std::getenv("DB_BENCH_COUNT")) {
    std::fprintf(stderr, "%llu operations\n", static_cast<unsigned long long>(done));
  }
  return 0;
}
