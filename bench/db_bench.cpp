// Throughput of one account-store read through the pool, from N threads for a fixed time.
//
//   db_bench URL exists|get THREADS SECONDS ROWS
//
// Prints the operations per second. Each thread reads random ids in 1..ROWS; the pool allows
// as many connections as threads, as pgbench opens one per client.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "models/usermodel.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s URL exists|get THREADS SECONDS ROWS\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1], op = argv[2];
  const int threads = std::atoi(argv[3]);
  const int seconds = std::atoi(argv[4]);
  const int rows = std::atoi(argv[5]);
  if ((op != "exists" && op != "get") || threads < 1 || seconds < 1 || rows < 1) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  auto [pool, err] = db::Pool::open(url, {.max_connections = static_cast<unsigned>(threads)});
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  const models::Usermodel users{pool, nullptr};

  // Connections are made before timing starts, as pgbench reports tps without them.
  {
    std::vector<std::thread> warm;
    for (int t = 0; t < threads; ++t) warm.emplace_back([&] { users.ExistsAccount(1); });
    for (auto& th : warm) th.join();
  }

  std::atomic<uint64_t> done{0}, failed{0};
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      std::uniform_int_distribution<int32_t> pick(1, rows);
      uint64_t n = 0, bad = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        const int32_t id = pick(rng);
        if (op == "exists") {
          auto r = users.ExistsAccount(id);
          bad += r.err || !r.value;
        } else {
          auto r = users.GetAccount(id);
          bad += r.err || r.value.ID != id;
        }
        ++n;
      }
      done += n;
      failed += bad;
    });
  }
  for (auto& th : workers) th.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "%llu of %llu operations failed\n",
                 static_cast<unsigned long long>(failed.load()),
                 static_cast<unsigned long long>(done.load()));
    return 1;
  }
  std::printf("%.0f\n", static_cast<double>(done.load()) / elapsed);
  return 0;
}
