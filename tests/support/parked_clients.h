#pragma once
// Many plain TCP clients at once, each sending one request and then waiting: for tests of what
// the server does while thousands of requests are in flight or abandoned. One thread, no
// library: connect, send, and read later (or never).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/process_usage.h"

namespace testsupport {

// Raises this process's soft limit on open files to its hard limit.
void raise_fd_limit();

class ParkedClients {
 public:
  ParkedClients() = default;
  ~ParkedClients();  // closes every socket still open
  ParkedClients(const ParkedClients&) = delete;
  ParkedClients& operator=(const ParkedClients&) = delete;

  // Opens n connections to 127.0.0.1:port and sends request on each. Gives how many were sent.
  size_t open(uint16_t port, size_t n, const std::string& request);
  // Reads from every socket until each has a complete answer head ("\r\n\r\n") or the server
  // closed it, or timeout_ms passed; gives the status codes read (0 for none), in order.
  std::vector<int> read_statuses(long timeout_ms);
  // Closes every socket at once (RST when linger is true), as clients that went away.
  void close_all(bool reset = false);
  size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

}  // namespace testsupport
