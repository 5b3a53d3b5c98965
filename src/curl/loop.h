#pragma once
// libcurl transfers awaited from coroutines without holding a thread while they run.
//
// One Loop drives one libcurl multi handle on a thread of its own: every transfer of the
// process that goes through it shares that thread, the multi handle's connection cache
// (connections are kept open and reused) and its bounds on open connections. It knows nothing
// of what the transfers carry (HTTP to a service, SMTP, ...).
//
// Usage:
//   curl::Loop loop;                       // starts its thread
//   CURL* easy = curl_easy_init();         // set URL, callbacks, limits as for curl_easy_perform
//   CURLcode code = co_await loop.perform(easy);

#include <curl/curl.h>

#include <memory>

#include "base/task.h"

namespace curl {

struct LoopOptions {
  // Connections open at once, over all hosts (CURLMOPT_MAX_TOTAL_CONNECTIONS). Transfers past
  // it wait inside libcurl for a connection to come free.
  long max_total_connections = 256;
  // Connections open at once to one host (CURLMOPT_MAX_HOST_CONNECTIONS).
  long max_host_connections = 256;
  // Idle connections kept for reuse (CURLMOPT_MAXCONNECTS).
  long max_idle_connections = 256;
};

// The event loop of libcurl's multi interface. Thread-safe: perform may be called from any
// thread and any executor at once.
class Loop {
 public:
  // Makes the multi handle and starts the loop's thread. Throws std::runtime_error when libcurl
  // cannot make a multi handle or refuses one of its options.
  explicit Loop(LoopOptions options = {});
  // Ends every transfer still running (their awaiters get operation_aborted), closes the
  // connections and joins the thread. No perform may start during or after destruction.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs the transfer that easy is set up for and gives its result, as curl_easy_perform
  // would (the code of a refused socket option, or CURLE_FAILED_INIT for a handle in use, when
  // it cannot start); the awaiting coroutine is suspended meanwhile and resumes on its own executor. The
  // handle must stay untouched until then and be used by one transfer at a time; the loop
  // sets its socket options (CURLOPT_OPENSOCKETFUNCTION, CURLOPT_CLOSESOCKETFUNCTION and their
  // data), so the caller must not. Afterwards the handle is out of the multi handle again and
  // its response code and other information can be read with curl_easy_getinfo.
  //
  // If the awaiting coroutine is cancelled (terminal cancellation of its slot), the transfer is
  // taken out of the multi handle, none of the handle's callbacks runs again, and the await
  // throws boost::system::system_error(operation_aborted). The same happens to transfers still
  // running when the Loop is destroyed.
  base::Task<CURLcode> perform(CURL* easy);

  // Transfers in the multi handle now (running or waiting for a connection), for tests and
  // statistics.
  size_t active() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace curl
