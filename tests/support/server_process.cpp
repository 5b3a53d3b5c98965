/*
 * Starts the server executable as a child process with a temporary folder that captures its
 * output, and reads that output back as lines. The constructor picks the port (free_port, or the
 * one parsed from an address flag), spawns the child and may poll until the port accepts
 * connections. running() reaps the child with waitpid and caches its exit status, which wait_exit
 * and kill_now build on. The destructor kills the child and deletes the folder. run_to_exit spawns
 * the same way for a run expected to end by itself.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/eventually.h"
#include "support/files.h"

namespace testsupport {
namespace {

// mkdtemp replaces the XXXXXX in place, so the template must be a writable array; the result is
// copied into the returned string before the array goes away.
std::string make_temp_dir() {
  char tmpl[] = "/tmp/members-test-XXXXXX";
  char* d = mkdtemp(tmpl);
  if (!d) throw std::runtime_error("mkdtemp failed");
  return d;
}

// Forks and execs the server with stderr (and stdout) into log_path.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& working_dir, const std::string& log_path) {
  std::vector<std::string> argv_s{server_binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // The child gets only PATH, HOME, the sanitizer options, TZ=UTC and the caller's variables, not
  // the parent's whole environment; the caller's entries come last.
  std::vector<std::string> env_s;
  if (const char* p = getenv("PATH")) env_s.push_back(std::string("PATH=") + p);
  if (const char* p = getenv("HOME")) env_s.push_back(std::string("HOME=") + p);
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* p = getenv(keep)) env_s.push_back(std::string(keep) + "=" + p);
  env_s.push_back("TZ=UTC");
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);

  // argv and envp point into argv_s and env_s, which must stay alive until execve; both arrays end
  // with the null pointer execve requires.
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  // O_CLOEXEC closes this descriptor on exec, but the dup2 copies on stderr and stdout do not
  // carry the flag, so they stay open in the server.
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(log_fd, STDERR_FILENO);
    ::dup2(log_fd, STDOUT_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    // Exit code 127 marks a failed chdir or execve; _exit keeps the child from running the
    // parent's exit handlers or flushing its stdio buffers.
    if (::chdir(working_dir.c_str()) != 0) _exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(log_fd);
  return pid;
}

}  // namespace

std::string server_binary() {
  std::string path = MEMBERS_BINARY_DIR;
  path += "/members";
  return path;
}
std::string source_dir() { return MEMBERS_SOURCE_DIR; }

ServerProcess::ServerProcess(ServerConfig config) {
  dir_ = make_temp_dir();
  log_path_ = dir_ + "/stderr.log";
  // Any argument starting with -addr or --addr, or containing prodaddr, counts as an address the
  // caller set, so none is added.
  bool has_addr = false;
  for (const auto& a : config.args)
    if (a.rfind("-addr", 0) == 0 || a.rfind("--addr", 0) == 0 || a.find("prodaddr") != std::string::npos)
      has_addr = true;
  if (!has_addr) {
    port_ = free_port();
    config.args.insert(config.args.begin(), "-addr=127.0.0.1:" + std::to_string(port_));
  } else {
    for (const auto& a : config.args) {
      size_t colon = a.rfind(':');
      if (colon != std::string::npos && (a.find("addr") != std::string::npos))
        port_ = static_cast<uint16_t>(std::atoi(a.c_str() + colon + 1));
    }
  }
  std::string wd = config.working_dir.empty() ? source_dir() : config.working_dir;
  pid_ = spawn(config.args, config.env, wd, log_path_);
  // The wait also ends when the process exits, so a server that fails at startup does not hold the
  // test for the full 20 seconds.
  if (config.wait_ready && port_ != 0)
    eventually([&] { return port_accepts(port_) || !running(); }, std::chrono::seconds(20));
}

ServerProcess::~ServerProcess() {
  kill_now();
  // The folder and the log in it are removed through the shell; a failed removal is ignored.
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

std::string ServerProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string ServerProcess::log() const { return read_file(log_path_); }

// A line counts as prefixed only when its separators sit at positions 4, 7, 13 and 19; all other
// lines are kept whole.
std::vector<std::string> ServerProcess::log_lines() const {
  std::vector<std::string> out;
  std::istringstream in(log());
  std::string line;
  while (std::getline(in, line)) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' && line[19] == ' ')
      out.push_back(line.substr(20));
    else
      out.push_back(line);
  }
  return out;
}

size_t ServerProcess::count_lines(const std::string& text) const {
  size_t n = 0;
  for (const auto& l : log_lines())
    if (l == text) ++n;
  return n;
}

// Each poll rereads and splits the whole log, and matches substrings, whereas count_lines needs
// whole lines to be equal.
bool ServerProcess::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
  return eventually(
      [&] {
        for (const auto& l : log_lines())
          if (l.find(text) != std::string::npos) return true;
        return false;
      },
      timeout);
}

bool ServerProcess::running() {
  // Once exit_status_ is set the child has been reaped and its pid may be reused, so waitpid is
  // not called again.
  if (exit_status_ || pid_ <= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A death by signal is reported as 128 plus the signal number, as shells do: SIGKILL (9) gives
    // 137.
    exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (!eventually([&] { return !running(); }, timeout)) return std::nullopt;
  return exit_status_;
}

void ServerProcess::kill_now() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  // Waiting reaps the killed child, so it does not remain a zombie, and records its status.
  wait_exit(std::chrono::seconds(5));
}

RunResult run_to_exit(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds timeout) {
  std::string dir = make_temp_dir();
  std::string log_path = dir + "/stderr.log";
  pid_t pid = spawn(args, env, source_dir(), log_path);
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 10 ms; on timeout the child is killed and reaped, and status stays -1.
  for (;;) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The captured output is read before its folder is deleted.
  result.err = read_file(log_path);
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
  return result;
}

}  // namespace testsupport
