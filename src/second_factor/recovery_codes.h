#pragma once
// Recovery codes: ten single-use codes shown once, each "xxxxx-xxxxx" of 10 symbols of
// Crockford's base32 alphabet (digits and letters but i, l, o and u), 50 random bits each. A
// typed code is read as Crockford reads it: any case, "o" as zero, "i" and "l" as one.
//
// Stored as SHA-256 of the code's normal form (lower case, no hyphen or spaces): a 50-bit
// random code cannot be found from its hash by trying, so no key is needed.

#include <string>
#include <string_view>
#include <vector>

namespace second_factor {

inline constexpr size_t kRecoveryCodeCount = 10;
inline constexpr std::string_view kRecoveryAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

// kRecoveryCodeCount new codes, as shown ("k7m2p-x9q4t"); empty if the random source fails.
std::vector<std::string> new_recovery_codes();

// The normal form of a typed code (10 symbols, lower case, hyphens and spaces dropped, look-alikes
// read as above), or empty when it cannot be a recovery code.
std::string normal_recovery_code(std::string_view typed);

// The stored hash of a code's normal form: 32 raw bytes.
std::string recovery_code_hash(std::string_view normal);

}  // namespace second_factor
