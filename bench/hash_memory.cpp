// Peak resident memory while many threads call hash_password at once with the default
// parameters (64 MiB each): the bound on concurrent hashes must keep it near
// (cores + 1) x 64 MiB however many callers arrive.
//
//   hash_memory [THREADS, default 200]
//
// Prints the thread count, the wall time, the peak resident set (VmHWM) and the budget.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "password/argon2id.h"

namespace {

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 200;
  const auto& params = password::default_hash_parameters();
  unsigned cores = std::thread::hardware_concurrency();
  long before = peak_rss_kib();

  std::latch start(threads + 1);
  std::vector<std::thread> pool;
  int failures = 0;
  std::vector<int> failed(threads, 0);
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = password::hash_password("pw" + std::to_string(i), params);
      failed[i] = r.err ? 1 : 0;
    });
  }
  auto t0 = std::chrono::steady_clock::now();
  start.arrive_and_wait();
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (int f : failed) failures += f;

  long peak = peak_rss_kib();
  double budget = (cores + 1) * 64.0 + 150.0;
  std::printf("%d threads hashing at once (m=%u KiB, p=%u, at most %u at a time)\n", threads,
              params.memory_kib, params.parallelism, cores);
  std::printf("  wall time:      %.2f s, failures: %d\n", secs, failures);
  std::printf("  peak RSS:       %.1f MiB (before: %.1f MiB)\n", peak / 1024.0, before / 1024.0);
  std::printf("  budget:         %.1f MiB ((cores + 1) x 64 MiB + 150 MiB)\n", budget);
  std::printf("  within budget:  %s\n", peak / 1024.0 < budget ? "yes" : "NO");
  return failures == 0 && peak / 1024.0 < budget ? 0 : 1;
}
