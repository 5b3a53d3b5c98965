// The raw HMAC-SHA256 rate of OpenSSL over one file's bytes, on N threads for S seconds.
//   hmac_rate FILE THREADS SECONDS  ->  prints MACs per second
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Exits with 2 and no message unless given exactly FILE, THREADS and SECONDS.
int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  const int threads = std::atoi(argv[2]);
  const auto duration = std::chrono::seconds(std::atoi(argv[3]));
  const std::string key = "whsec_bench";
  std::atomic<long long> total{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // Each thread counts in its own n and adds it to total once, at its end, so the atomic is not
    // touched for every MAC.
    pool.emplace_back([&] {
      unsigned char mac[32];
      unsigned int len = 0;
      long long n = 0;
      auto end = std::chrono::steady_clock::now() + duration;
      while (std::chrono::steady_clock::now() < end) {
        // The clock is checked once per batch of 256 MACs, which keeps its cost small next to the
        // hashing; a thread may run up to one batch past end.
        for (int i = 0; i < 256; ++i)
          HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
               reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
        n += 256;
      }
      total += n;
    });
  }
  for (auto& t : pool) t.join();
  std::printf("%.0f\n", static_cast<double>(total.load()) / static_cast<double>(duration.count()));
}
