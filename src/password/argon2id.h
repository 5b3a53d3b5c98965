#pragma once
// Argon2id password hashes in the self-describing text
// "$argon2id$v=19$m=<memory_kib>,t=<iterations>,p=<parallelism>$<salt>$<key>".

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace password {

struct HashParameters {
  uint32_t memory_kib = 0;
  uint32_t iterations = 0;
  uint8_t parallelism = 0;
  uint32_t salt_length = 0;
  uint32_t key_length = 0;
};

// Ceilings on what a stored text may ask for; a text beyond them is refused with an error (no
// match) before any memory is taken, so a hostile or corrupted row cannot exhaust the machine.
inline constexpr uint32_t kMaxMemoryKib = 1024 * 1024;  // 1 GiB
inline constexpr uint32_t kMaxSaltBytes = 1024;
inline constexpr uint32_t kMaxKeyBytes = 1024;

// 64 MiB, one pass, a lane per logical processor (read once, 1..255), 16-byte salt, 32-byte key.
const HashParameters& default_hash_parameters();

extern const base::Error ErrMalformedHash;  // "argon2id: hash is not in the correct format"
extern const base::Error ErrHashVariant;    // "argon2id: incompatible variant of argon2"
extern const base::Error ErrHashVersion;    // "argon2id: incompatible version of argon2"

// The encoded hash of password with a fresh random salt. Fails when the random source does, or
// when params cannot be computed (zero iterations, lanes or key length, memory below 8 KiB a
// lane or above kMaxMemoryKib, a salt shorter than 8 bytes or longer than kMaxSaltBytes, a
// key shorter than 4 bytes or longer than kMaxKeyBytes). At most a bounded number of hashes or
// verifications run at once (each holds memory_kib of memory); further callers wait.
base::Result<std::string> hash_password(std::string_view password, const HashParameters& params);

// Whether password matches the encoded hash, recomputed with the parameters the text holds.
// The error is set only when encoded cannot be read or cannot be computed (match is then
// false): ErrMalformedHash, ErrHashVariant, ErrHashVersion, or an error whose text begins
// "argon2id: " for a field of the wrong shape, bad base64 (strict, unpadded, standard
// alphabet) or parameters that hash_password would refuse.
base::Result<bool> verify_password(std::string_view password, std::string_view encoded);

// How many hashes or verifications may run at once; default: the number of cores. Call before
// serving starts.
void set_max_concurrent_hashes(unsigned n);

}  // namespace password
