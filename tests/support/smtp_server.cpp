/*
 * Runs aiosmtpd as a child process whose handler writes each received message as a file into a
 * mail folder. Tests read those files and steer the handler through a control file in the same
 * folder; that folder is the only state the two processes share. create makes a temporary folder,
 * picks a port and calls spawn, which forks, executes python and polls until the port accepts
 * connections or the child dies. stop sends SIGTERM and escalates to SIGKILL. start spawns again
 * on the kept port, so mail received earlier stays. Messages are parsed from the files on every
 * call, and ReceivedMail parses its headers and body from its data each time it is asked.
 */
#include "support/smtp_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/files.h"
#include "support/server_process.h"

namespace testsupport {
namespace {

using testsupport::read_file;

using namespace std::chrono_literals;

base::Error fail(const std::string& text) { return base::Error::make("smtp server: " + text); }

// The received message files (NNNNNN.eml), sorted.
std::vector<std::string> message_files(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // The size check keeps a file named only ".eml" out.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".eml") == 0) names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sizes are compared first. Each char goes through unsigned char before tolower, which keeps
// negative chars out of tolower.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The unfolded header fields of a message: (name, value) in order.
std::vector<std::pair<std::string, std::string>> header_fields(const std::string& data) {
  std::vector<std::pair<std::string, std::string>> fields;
  // The header block ends at the first blank line. When there is none, the whole data is treated
  // as headers.
  size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) end = data.size();
  size_t start = 0;
  while (start < end) {
    size_t e = data.find("\r\n", start);
    // A line ending past the header block is cut at the block's end.
    if (e == std::string::npos || e > end) e = end;
    std::string line = data.substr(start, e - start);
    start = e + 2;
    // A continuation loses only its first whitespace character before being appended. So "Subject:
    // Hello\r\n world" gives "Helloworld". A continuation before any field is dropped.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (!fields.empty()) fields.back().second += line.substr(1);
      continue;
    }
    size_t colon = line.find(':');
    // Lines without a colon are skipped. Only one leading space is removed from the value.
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    fields.emplace_back(line.substr(0, colon), value);
  }
  return fields;
}

// A soft break "=\r\n" is removed, and "=" followed by two hex digits becomes that byte ("a=3Db"
// gives "a=b"). Any other '=' is kept literally.
std::string decode_quoted_printable(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out += s[i];
    } else if (s.substr(i, 3) == "=\r\n") {
      i += 2;
    } else if (i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Debian's interpreter, which has the aiosmtpd package; another python3 on PATH may not.
std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

}  // namespace

// Returns the first match. An absent field and an empty field both give "".
std::string ReceivedMail::header(std::string_view name) const {
  for (const auto& [n, v] : header_fields(data))
    if (iequal(n, name)) return v;
  return "";
}

size_t ReceivedMail::header_count(std::string_view name) const {
  size_t n = 0;
  for (const auto& f : header_fields(data)) n += iequal(f.first, name) ? 1 : 0;
  return n;
}

std::string ReceivedMail::link_to(std::string_view path) const {
  std::string text = body();
  size_t at = text.find(std::string(path) + "?token=");
  if (at == std::string::npos) return {};
  size_t end = text.find_first_of(" \r\n", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// With no blank line there is no body. Decoding happens only when Content-Transfer-Encoding equals
// quoted-printable, ignoring case.
std::string ReceivedMail::body() const {
  size_t end = data.find("\r\n\r\n");
  std::string raw = end == std::string::npos ? "" : data.substr(end + 4);
  return iequal(header("Content-Transfer-Encoding"), "quoted-printable") ? decode_quoted_printable(raw) : raw;
}

base::Result<std::unique_ptr<SmtpServer>> SmtpServer::create(SmtpServerOptions options) {
  std::unique_ptr<SmtpServer> s(new SmtpServer());
  s->options_ = std::move(options);
  char tmpl[] = "/tmp/members-smtp-XXXXXX";
  if (!::mkdtemp(tmpl)) return {{}, fail(std::string("mkdtemp: ") + strerror(errno))};
  s->folder_ = tmpl;
  s->mail_dir_ = s->folder_ + "/mail";
  // The mail folder must exist before spawn, because the handler is given it as its argument.
  std::filesystem::create_directories(s->mail_dir_);
  // The port is chosen once and kept, so start() after stop() listens on the same address.
  s->port_ = testsupport::free_port();
  if (base::Error e = s->spawn()) return {{}, e};
  return {std::move(s), {}};
}

SmtpServer::~SmtpServer() {
  (void)stop();  // never fails: a server that ignores SIGTERM is killed
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::string SmtpServer::url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }

base::Error SmtpServer::spawn() {
  const std::string py = python();
  const std::string listen = "127.0.0.1:" + std::to_string(port_);
  const std::string log_path = folder_ + "/server.log";
  std::vector<std::string> args = {py, "-m", "aiosmtpd", "-n", "-l", listen};
  if (!options_.tls_cert_file.empty()) {
    // The TLS flags are added only when a certificate file is set; the key path is passed as it
    // stands.
    for (std::string a : {"--tlscert", options_.tls_cert_file.c_str(), "--tlskey", options_.tls_key_file.c_str()})
      args.push_back(a);
  }
  for (std::string a : {"-c", "smtp_sink.Sink", mail_dir_.c_str()}) args.push_back(a);
  // The environment is built from scratch. Only PYTHONPATH (pointing to the folder holding the
  // sink handler), the two Python switches, PATH and HOME reach the child. Unbuffered output makes
  // the log current when it is read after a failure.
  std::vector<std::string> env = {"PYTHONPATH=" + std::string(MEMBERS_SOURCE_DIR) + "/tests/support",
                                  "PYTHONDONTWRITEBYTECODE=1", "PYTHONUNBUFFERED=1"};
  if (const char* p = getenv("PATH")) env.push_back(std::string("PATH=") + p);
  if (const char* p = getenv("HOME")) env.push_back(std::string("HOME=") + p);
  // argv and envp point into args and env and are built before fork, so the child does no
  // allocation.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // O_CLOEXEC closes this descriptor at exec. The dup2 copies onto stdout and stderr do not carry
  // the flag and stay open. The parent closes its copy right after fork.
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return fail("open log: " + std::string(strerror(errno)));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect; then getppid differs and the child
    // leaves.
    if (::getppid() != parent) _exit(1);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    ::execvpe(argv[0], argv.data(), envp.data());
    // Reached only when exec fails. The parent then sees an early exit and reports the log.
    _exit(127);
  }
  ::close(log_fd);
  if (pid < 0) return fail("fork: " + std::string(strerror(errno)));
  pid_ = pid;

  // Polls every 20 ms for up to 15 s. Success is the first accepted connection. A child that has
  // already exited is reaped here, and pid_ is cleared so stop never signals a reaped process.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (testsupport::port_accepts(static_cast<uint16_t>(port_))) return {};
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return fail("exited at start:\n" + log());
    }
    std::this_thread::sleep_for(20ms);
  }
  (void)stop();  // the failure to start is what gets reported
  return fail("did not accept connections within 15 s:\n" + log());
}

base::Error SmtpServer::stop() {
  // Calling stop again, or destroying after stop, does nothing.
  if (pid_ <= 0) return {};
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  // waitpid with WNOHANG returns 0 while the child runs. After 5 s of 10 ms polls the child is
  // killed and waited for without a limit.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = 0;
  return {};
}

base::Error SmtpServer::start() {
  // Does nothing while running. spawn reuses port_ and the mail folder, so old messages remain.
  if (pid_ > 0) return {};
  return spawn();
}

void SmtpServer::refuse(SmtpStage stage, int count, std::string_view reply) {
  // Appends one line such as "data -1 554 no" for refuse(SmtpStage::data, -1, "554 no").
  add_rule(std::string(stage == SmtpStage::rcpt ? "rcpt " : "data ") + std::to_string(count) + " " +
           std::string(reply));
}

void SmtpServer::delay_next(int count, std::chrono::milliseconds delay) {
  // The delay goes to the handler in milliseconds. For example, delay_next(1, 2s) gives "delay 1
  // 2000".
  add_rule("delay " + std::to_string(count) + " " + std::to_string(delay.count()));
}

void SmtpServer::add_rule(const std::string& rule) {
  // The sink rewrites the counts as it uses them: start from what it left.
  std::string current = read_file(mail_dir_ + "/control") + rule + "\n";
  const std::string tmp = mail_dir_ + "/control.test";
  // The whole file is written to a temporary name and then renamed over "control". A reader sees
  // either the old file or the new one, never a partial write.
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << current;
  std::filesystem::rename(tmp, mail_dir_ + "/control");
}

void SmtpServer::clear_refusals() {
  std::error_code ec;
  // Removes the only control file, so pending delays are cleared along with refusals. The error is
  // ignored when the file is absent.
  std::filesystem::remove(mail_dir_ + "/control", ec);
}

std::vector<ReceivedMail> SmtpServer::messages() const {
  std::vector<ReceivedMail> out;
  for (const std::string& name : message_files(mail_dir_)) {
    std::string text = read_file(mail_dir_ + "/" + name);
    ReceivedMail m;
    size_t start = 0;
    while (start < text.size()) {
      size_t e = text.find("\r\n", start);
      // Envelope lines are read until the empty line. "inside" drops the prefix and the final
      // character, so "RCPT TO:<a@b>" gives "a@b".
      if (e == std::string::npos) break;
      std::string line = text.substr(start, e - start);
      start = e + 2;
      if (line.empty()) break;
      auto inside = [&](size_t prefix) { return line.substr(prefix, line.size() - prefix - 1); };
      if (line.rfind("MAIL FROM:<", 0) == 0) m.mail_from = inside(11);
      if (line.rfind("RCPT TO:<", 0) == 0) m.rcpt_to.push_back(inside(9));
    }
    // min keeps substr in range when parsing stopped at the end of the text.
    m.data = text.substr(std::min(start, text.size()));
    out.push_back(std::move(m));
  }
  return out;
}

// Counts the files without reading them.
size_t SmtpServer::count() const { return message_files(mail_dir_).size(); }

bool SmtpServer::wait_for(size_t n, std::chrono::milliseconds timeout) const {
  return testsupport::eventually([&] { return count() >= n; }, timeout);
}

std::vector<ReceivedMail> SmtpServer::messages_to(std::string_view address) const {
  std::vector<ReceivedMail> out;
  for (ReceivedMail& m : messages())
    if (std::find(m.rcpt_to.begin(), m.rcpt_to.end(), address) != m.rcpt_to.end()) out.push_back(std::move(m));
  return out;
}

std::vector<ReceivedMail> SmtpServer::wait_for_messages_to(std::string_view address, size_t n,
                                                           std::chrono::milliseconds timeout) const {
  std::vector<ReceivedMail> got;
  // got is reassigned on every poll, so after a timeout it holds the last read, which may be fewer
  // than n.
  testsupport::eventually([&] { return (got = messages_to(address)).size() >= n; }, timeout);
  return got;
}

ReceivedMail SmtpServer::wait_for_message_to(std::string_view address, size_t n,
                                             std::chrono::milliseconds timeout) const {
  std::vector<ReceivedMail> got = wait_for_messages_to(address, n, timeout);
  // Numbering starts at 1, so n == 0 is a failure. Otherwise got[n - 1] is the n-th message.
  if (n == 0 || got.size() < n) {
    ADD_FAILURE() << "no " << n << " mails for " << address;
    return {};
  }
  return got[n - 1];
}

std::string SmtpServer::log() const { return read_file(folder_ + "/server.log"); }

}  // namespace testsupport
