#pragma once
// The byte format of a session's values inside the signed cookie. Only this server reads it
// back, so it is small and strict rather than general:
//
//   version 0x01
//   count               unsigned varint
//   count times:
//     key length        unsigned varint
//     key               that many bytes
//     kind              0x01 plain integer, 0x02 account id
//     number            zigzag varint (signed 64-bit)
//
// Varints are little-endian base-128 groups of at most ten bytes in their shortest form, and
// keys stand in strictly increasing byte order, so every values map has exactly one encoding
// and every byte string at most one decoding.

#include <string>
#include <string_view>

#include "base/error.h"
#include "session/session_value.h"

namespace session {

// The bytes of values in the format above. Cannot fail.
std::string serialize_values(const SessionValues& values);

// The values held in bytes. Fails, naming the first fault, on an unknown version, a truncated
// or overlong number, a key that runs past the end, keys out of order or repeated, an unknown
// kind, an account id outside the 32-bit range, or bytes left over. Never allocates more than
// the size of bytes for keys.
base::Result<SessionValues> deserialize_values(std::string_view bytes);

}  // namespace session
