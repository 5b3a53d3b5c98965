#include "password/argon2id.h"

#include "base/crypto.h"
#include "base/os_error.h"
#include "base/strings.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/encoding.h"

namespace password {

const base::Error ErrMalformedHash =
    base::Error::make("argon2id: hash is not in the correct format");
const base::Error ErrHashVariant = base::Error::make("argon2id: incompatible variant of argon2");
const base::Error ErrHashVersion = base::Error::make("argon2id: incompatible version of argon2");

namespace {

constexpr std::string_view kVariant = "argon2id";
constexpr uint32_t kVersion = ARGON2_VERSION_13;  // 19

// Logical processors this process may run on (its CPU affinity), which can be fewer than the
// machine has; clamped to what the 8-bit lane count can hold.
unsigned available_processors() {
  unsigned n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  return n > 255 ? 255 : n;
}

// Read during static initialisation, so the lane count of new hashes is fixed when the
// process starts and not at hashing time.
const unsigned kProcessors = available_processors();

const HashParameters kDefaults = {
    .memory_kib = 64 * 1024,
    .iterations = 1,
    .parallelism = static_cast<uint8_t>(kProcessors),
    .salt_length = 16,
    .key_length = 32,
};

// Bounds the number of Argon2id computations in flight: each holds memory_kib of memory, so a
// burst of sign-ins waits here instead of exhausting the machine's memory.
class HashGate {
 public:
  void set_limit(unsigned n) {
    std::lock_guard lock(mu_);
    limit_ = n == 0 ? 1 : n;
    cv_.notify_all();
  }
  void acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return active_ < limit_; });
    ++active_;
  }
  void release() {
    std::lock_guard lock(mu_);
    --active_;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned limit_ = kProcessors;
  unsigned active_ = 0;
};

HashGate& gate() {
  static HashGate g;
  return g;
}

class GateTicket {
 public:
  GateTicket() { gate().acquire(); }
  ~GateTicket() { gate().release(); }
  GateTicket(const GateTicket&) = delete;
  GateTicket& operator=(const GateTicket&) = delete;
};

base::Error fail(std::string text) { return base::Error::make("argon2id: " + std::move(text)); }

// Checks what libargon2 would also refuse, with clearer texts, plus the memory ceiling that
// keeps a hostile stored text from allocating without bound.
base::Error check_computable(uint32_t memory_kib, uint32_t iterations, uint32_t parallelism,
                             size_t salt_length, size_t key_length) {
  if (iterations == 0) return fail("iterations must be at least 1");
  if (parallelism == 0) return fail("parallelism must be at least 1");
  if (key_length == 0) return fail("the key is empty");
  if (key_length < ARGON2_MIN_OUTLEN) return fail("the key is shorter than 4 bytes");
  if (key_length > kMaxKeyBytes) return fail("the key is longer than the allowed length");
  if (salt_length < ARGON2_MIN_SALT_LENGTH) return fail("the salt is shorter than 8 bytes");
  if (salt_length > kMaxSaltBytes) return fail("the salt is longer than the allowed length");
  if (memory_kib > kMaxMemoryKib) return fail("memory cost exceeds the allowed maximum");
  if (memory_kib < 8 * parallelism) return fail("memory cost is below 8 KiB per lane");
  return {};
}

// Argon2's working memory, mapped for one computation and given back after it, in 2 MiB pages
// where the kernel offers them (transparent huge pages, "madvise" or "always"). In 4 KiB pages
// the default 64 MiB is 16,384 page faults per password check, which on a virtual machine cost
// more than the hash itself: touching 64 MiB freshly mapped took 190 ms here in small pages and
// 10 ms in huge ones. The mapping is aligned to 2 MiB so that every part of it can be huge.
constexpr size_t kHugePage = size_t{2} << 20;

size_t mapped_size(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

int map_working_memory(uint8_t** memory, size_t bytes) {
  *memory = nullptr;
  const size_t size = mapped_size(bytes);
  void* p = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return -1;  // Argon2 reports ARGON2_MEMORY_ALLOCATION_ERROR
  // Trim to an aligned start: what lies before and after goes back at once.
  auto start = reinterpret_cast<uintptr_t>(p);
  uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(p, aligned - start);
  munmap(reinterpret_cast<void*>(aligned + size), start + kHugePage - aligned);
  // Only a hint: without huge pages the memory works the same, in small pages.
  (void)madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  *memory = reinterpret_cast<uint8_t*>(aligned);
  return 0;
}

// Argon2 wipes the memory before it hands it back.
void unmap_working_memory(uint8_t* memory, size_t bytes) { munmap(memory, mapped_size(bytes)); }

// Argon2id of password under the given cost, salt and tag length, computed while holding a
// ticket of the gate.
base::Result<std::string> derive(std::string_view password, const std::string& salt,
                                 uint32_t memory_kib, uint32_t iterations, uint32_t parallelism,
                                 size_t key_length) {
  base::Result<std::string> r;
  if (password.size() > ARGON2_MAX_PWD_LENGTH) {
    r.err = fail("password too long");
    return r;
  }
  std::string key(key_length, '\0');
  int rc;
  {
    GateTicket ticket;
    // argon2id_hash_raw's own settings, with the memory above.
    argon2_context context{};
    context.out = reinterpret_cast<uint8_t*>(key.data());
    context.outlen = static_cast<uint32_t>(key.size());
    context.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
    context.pwdlen = static_cast<uint32_t>(password.size());
    context.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
    context.saltlen = static_cast<uint32_t>(salt.size());
    context.t_cost = iterations;
    context.m_cost = memory_kib;
    context.lanes = parallelism;
    context.threads = parallelism;
    context.version = ARGON2_VERSION_NUMBER;
    context.allocate_cbk = map_working_memory;
    context.free_cbk = unmap_working_memory;
    context.flags = ARGON2_DEFAULT_FLAGS;
    rc = argon2_ctx(&context, Argon2_id);
  }
  if (rc != ARGON2_OK) {
    r.err = fail(argon2_error_message(rc));
    return r;
  }
  r.value = std::move(key);
  return r;
}

base::Error random_bytes(std::string& out, size_t n) {
  out.assign(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t k = getrandom(out.data() + got, n - got, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      return fail("reading the random source: " + base::os_error_text(errno));
    }
    got += static_cast<size_t>(k);
  }
  return {};
}

// A decimal number of type T: digits only (no sign, no blanks), within T's range.
template <typename T>
bool parse_number(std::string_view s, T& out) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Takes prefix and the number after it up to stop (or the end when stop is 0) off the front of s.
template <typename T>
bool take_number(std::string_view& s, std::string_view prefix, char stop, T& out) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  size_t end = stop == 0 ? s.size() : s.find(stop);
  if (end == std::string_view::npos) return false;
  if (!parse_number(s.substr(0, end), out)) return false;
  s.remove_prefix(end);
  return true;
}


}  // namespace

const HashParameters& default_hash_parameters() { return kDefaults; }

void set_max_concurrent_hashes(unsigned n) { gate().set_limit(n); }

base::Result<std::string> hash_password(std::string_view password, const HashParameters& params) {
  base::Result<std::string> r;
  if (base::Error e = check_computable(params.memory_kib, params.iterations, params.parallelism,
                                       params.salt_length, params.key_length)) {
    r.err = e;
    return r;
  }
  std::string salt;
  if (base::Error e = random_bytes(salt, params.salt_length)) {
    r.err = e;
    return r;
  }
  auto key = derive(password, salt, params.memory_kib, params.iterations, params.parallelism,
                    params.key_length);
  if (key.err) {
    r.err = key.err;
    return r;
  }
  // Appended piece by piece: GCC 12 mistakes a chain of operator+ here for overlapping copies.
  std::string& out = r.value;
  out.reserve(128);
  out.append("$").append(kVariant).append("$v=").append(std::to_string(kVersion));
  out.append("$m=").append(std::to_string(params.memory_kib));
  out.append(",t=").append(std::to_string(params.iterations));
  out.append(",p=").append(std::to_string(params.parallelism));
  out.append("$").append(base::base64_raw_std_encode(salt));
  out.append("$").append(base::base64_raw_std_encode(key.value));
  return r;
}

base::Result<bool> verify_password(std::string_view password, std::string_view encoded) {
  base::Result<bool> r;
  std::vector<std::string_view> fields = base::split(encoded, '$');
  if (fields.size() != 6) {
    r.err = ErrMalformedHash;
    return r;
  }
  if (fields[1] != kVariant) {
    r.err = ErrHashVariant;
    return r;
  }
  std::string_view v = fields[2];
  uint32_t version = 0;
  if (!take_number(v, "v=", 0, version)) {
    r.err = fail("cannot parse the version field");
    return r;
  }
  if (version != kVersion) {
    r.err = ErrHashVersion;
    return r;
  }
  std::string_view costs = fields[3];
  uint32_t memory_kib = 0, iterations = 0;
  uint8_t parallelism = 0;
  if (!take_number(costs, "m=", ',', memory_kib) || !take_number(costs, ",t=", ',', iterations) ||
      !take_number(costs, ",p=", 0, parallelism)) {
    r.err = fail("cannot parse the parameters field");
    return r;
  }
  auto salt = base::base64_raw_std_decode(fields[4]);
  if (salt.err) {
    r.err = fail("salt is not unpadded base64: " + salt.err.text());
    return r;
  }
  auto stored = base::base64_raw_std_decode(fields[5]);
  if (stored.err) {
    r.err = fail("key is not unpadded base64: " + stored.err.text());
    return r;
  }
  if (base::Error e = check_computable(memory_kib, iterations, parallelism, salt.value.size(),
                                       stored.value.size())) {
    r.err = e;
    return r;
  }
  auto key = derive(password, salt.value, memory_kib, iterations, parallelism, stored.value.size());
  if (key.err) {
    r.err = key.err;
    return r;
  }
  // Equal lengths by construction; the bytes are compared without an early exit.
  r.value = base::constant_time_equal(key.value, stored.value);
  return r;
}

}  // namespace password
