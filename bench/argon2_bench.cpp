// Time of hash_password with the default parameters (64 MiB, one pass, a lane per core).
//
//   argon2_bench [ROUNDS, default 1]
//
// Prints one line per round: the milliseconds that hash_password took.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "password/argon2id.h"

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  const auto& params = password::default_hash_parameters();
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = password::hash_password("correct horse battery staple", params);
    auto took = std::chrono::steady_clock::now() - start;
    if (r.err) {
      std::fprintf(stderr, "%s\n", r.err.text().c_str());
      return 1;
    }
    std::printf("%.3f\n", std::chrono::duration<double, std::milli>(took).count());
  }
  return 0;
}
