#pragma once
// Runs the real server executable for integration tests: a free loopback port, the environment
// the test gives, standard error captured to a file whose lines the test can read.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/ports.h"

namespace testsupport {

// Where the built server is, and the project folder it runs from (ui/, static/, favicon.ico).
std::string server_binary();
std::string source_dir();

struct ServerConfig {
  std::vector<std::string> args;            // flags; "-addr=127.0.0.1:PORT" added unless given
  std::map<std::string, std::string> env;   // the whole environment besides PATH and HOME
  std::string working_dir;                  // default: the project folder
  bool wait_ready = true;                   // wait until the port accepts connections
};

class ServerProcess {
 public:
  explicit ServerProcess(ServerConfig config);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  pid_t pid() const { return pid_; }

  // Everything the process wrote to standard error so far.
  std::string log() const;
  // The log's lines without their date and time prefix.
  std::vector<std::string> log_lines() const;
  // How many lines (without prefix) equal text.
  size_t count_lines(const std::string& text) const;
  // Waits until a line (without prefix) contains text; false after timeout.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Waits for the process to end; its exit status, or nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();
  void kill_now();

 private:
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string dir_;
  std::string log_path_;
  std::optional<int> exit_status_;
};

// Runs the server with args to completion (for flag errors, help); gives exit status and stderr.
struct RunResult {
  int status = -1;
  std::string err;
};
RunResult run_to_exit(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testsupport
