#pragma once
// After the last answer on a connection (HTTP/1.1 whose request was not read to its end, or
// HTTP/2 after its end), what the client still sends is read and dropped for a moment: closing
// with unread data would reset the connection and could destroy the answer before the client
// read it.

#include <chrono>
#include <cstddef>

namespace server {

// How long the dropping goes on, at most.
inline constexpr std::chrono::seconds kLingerTime{2};
// How much is dropped, at most.
inline constexpr std::size_t kLingerBytes = 1024 * 1024;

}  // namespace server
