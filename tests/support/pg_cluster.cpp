/*
 * Builds a throwaway PostgreSQL cluster for tests in a temporary folder and runs its server as a
 * child process. init finds the server programs and makes the data directory, either by copying a
 * cached template or by running initdb. It then optionally makes a self-signed certificate, starts
 * the server on a free loopback port, and creates the database and runs migrations. Every child
 * goes through exec_child, which redirects output, drops to the postgres user when running as
 * root, and ties the child's life to its parent. stop, start, pause and resume drive the running
 * server with signals, and the destructor stops it and removes the folder.
 */
#include "support/pg_cluster.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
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

#include "support/files.h"
#include "support/ports.h"

// The process environment, which child_environment copies into each child.
extern char** environ;

namespace testsupport {

namespace {

using testsupport::read_file;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every error carries the PgCluster prefix, so test output shows where it came from.
base::Error fail(std::string text) { return base::Error::make("PgCluster: " + std::move(text)); }

// Who a child process runs as: ourselves, or the postgres user when we are root.
struct Identity {
  // When false, the child keeps our identity and uid and gid are ignored.
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct Output {
  int status = -1;  // exit status, or -1 when killed
  std::string out;
  std::string err;
};

// The absolute path of program: as given when it holds a '/', else found on PATH.
std::string find_program(const std::string& program) {
  // A name with a slash, relative or absolute, is used as given.
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry stands for the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // When nothing is found, the bare name is returned; execve then fails and the child exits with
  // 127.
  return program;
}

// The environment for children: ours without PG* settings, which would redirect the tools.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // Drops every variable starting with "PG" (PGHOST, PGPORT and so on); extra entries are added
    // after, so settings such as PSQL= survive.
    if (std::strncmp(*e, "PG", 2) != 0) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers point into v's strings and stay valid only while v is unchanged; the trailing
// nullptr ends the list as execve needs.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In the child, between fork and exec: only system calls from here on.
[[noreturn]] void exec_child(const Identity& who, const char* cwd, int out_fd, int err_fd,
                             const char* path, char** argv, char** envp, bool own_group,
                             pid_t parent) {
  // Its own process group keeps the server apart from the test's group.
  if (own_group) setpgid(0, 0);
  // Standard input comes from /dev/null, so a child never waits on the test's terminal.
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0) dup2(null_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  if (who.switch_user) {
    // Groups and gid are changed before uid, because after setuid the process may no longer change
    // them; any failure exits with 126.
    if (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0) _exit(126);
  }
  // After the change of user, which clears it: the child ends with the thread that made it.
  prctl(PR_SET_PDEATHSIG, own_group ? SIGQUIT : SIGKILL);
  // If the parent died before prctl, no death signal would ever come, so the child exits with 125
  // instead.
  if (getppid() != parent) _exit(125);
  if (cwd && chdir(cwd) != 0) _exit(126);
  execve(path, argv, envp);
  // Reached only when execve fails.
  _exit(127);
}

// Runs argv to its end (or kills it after timeout) and gives its exit status and output.
base::Result<Output> run(std::vector<std::string> argv, const Identity& who,
                         const std::string& cwd, std::chrono::seconds timeout,
                         const std::vector<std::string>& extra_env = {}) {
  // Resolved in the parent because only system calls may run after fork.
  std::string path = find_program(argv[0]);
  std::vector<std::string> env = child_environment(extra_env);
  std::vector<char*> c_argv = c_strings(argv), c_env = c_strings(env);
  int out_pipe[2], err_pipe[2];
  // The pipes are close-on-exec so other children do not inherit them; dup2 in the child gives
  // fresh descriptors 1 and 2 without that flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return {{}, fail("pipe: " + std::string(strerror(errno)))};
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return {{}, fail("pipe: " + std::string(strerror(errno)))};
  }
  // Taken before fork so the child can tell whether its parent is still the same process.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    exec_child(who, cwd.c_str(), out_pipe[1], err_pipe[1], path.c_str(), c_argv.data(),
               c_env.data(), false, parent);
  }
  // The parent closes its write ends, so read sees end of stream once the child and its
  // descendants close theirs.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return {{}, fail("fork: " + std::string(strerror(errno)))};
  }
  Output result;
  const auto deadline = Clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  bool timed_out = false;
  // Reads both pipes until both end, so a child that fills one pipe never blocks while the other
  // is drained.
  while (open_pipes > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // Waits at most one second so the deadline is rechecked.
    int n = poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are included so that end of stream is noticed and the pipe gets
      // closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // On timeout the child is killed first, so the waitpid below can reap it.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal, including the SIGKILL after a timeout, shows as -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A timeout returns the output gathered so far together with the error.
  if (timed_out) {
    return {std::move(result), fail(argv[0] + " did not finish within " +
                                    std::to_string(timeout.count()) + " s")};
  }
  return {std::move(result), {}};
}

// Runs argv and turns a failure into an error naming the step and its output.
base::Error run_step(const std::string& step, std::vector<std::string> argv, const Identity& who,
                     const std::string& cwd, std::chrono::seconds timeout,
                     const std::vector<std::string>& extra_env = {}) {
  auto [out, err] = run(std::move(argv), who, cwd, timeout, extra_env);
  // A launch error or timeout gets the child's stderr appended; a nonzero exit gets both outputs.
  if (err) return fail(step + ": " + err.text() + "\n" + out.err);
  if (out.status != 0) {
    return fail(step + " failed (status " + std::to_string(out.status) + "):\n" + out.out +
                out.err);
  }
  return {};
}

// The newest installed PostgreSQL's programs: $PG_BINDIR, else /usr/lib/postgresql/N/bin.
std::string find_bindir() {
  // A non-empty PG_BINDIR wins without any check.
  if (const char* env = std::getenv("PG_BINDIR"); env && *env) return env;
  int best = -1;
  std::string best_dir;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = entry.path().filename().string();
    // atoi turns a folder named "16" into 16; a name that is not a number gives 0.
    int version = std::atoi(name.c_str());
    std::string dir = entry.path().string() + "/bin";
    // Only folders with an executable initdb count: with 14 and 16 both installed, 16 wins.
    if (version > best && access((dir + "/initdb").c_str(), X_OK) == 0) {
      best = version;
      best_dir = dir;
    }
  }
  // Empty when nothing is found; ec keeps a missing /usr/lib/postgresql from throwing.
  return best_dir;
}

// FNV-1a: a stable name for the template's inputs, not a defence against anyone.
uint64_t fnv1a(uint64_t h, std::string_view bytes) {
  // One FNV-1a step per byte (xor, then multiply by the 64-bit FNV prime); chained calls continue
  // one hash.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string tail(const std::string& text, size_t n) {
  // The last n bytes: a 10000-byte log with n = 4000 gives bytes 6000 to 9999.
  return text.size() <= n ? text : text.substr(text.size() - n);
}

// Runs sql over libpq, bounded by timeout; the rows of the last statement as text.
base::Result<std::string> run_sql(int port, const std::string& database, std::string_view sql,
                                  std::chrono::seconds timeout) {
  // Quotes the name for conninfo, with a backslash before quotes and backslashes: it's becomes
  // 'it\'s'.
  std::string dbname = "'";
  for (char ch : database) {
    if (ch == '\'' || ch == '\\') dbname += '\\';
    dbname += ch;
  }
  dbname += "'";
  // The connect timeout is at least 2 s whatever timeout is given.
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) +
                               " user=postgres sslmode=disable connect_timeout=" +
                               std::to_string(std::max<int64_t>(2, timeout.count())) +
                               " dbname=" + dbname;
  PGconn* conn = PQconnectdb(conninfo.c_str());
  // Frees the connection on every early return.
  auto finish = [&](base::Error e) -> base::Result<std::string> {
    PQfinish(conn);
    return {{}, e};
  };
  if (PQstatus(conn) != CONNECTION_OK) return finish(fail(PQerrorMessage(conn)));
  // Notices are dropped so they do not reach standard error.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  // The asynchronous call lets the deadline bound the wait, and a text with several statements
  // gives one result each.
  if (!PQsendQuery(conn, std::string(sql).c_str())) return finish(fail(PQerrorMessage(conn)));
  const auto deadline = Clock::now() + timeout;
  std::string out;
  std::string error;
  for (;;) {
    // Consumes input until a whole result is ready or the deadline passes.
    while (PQisBusy(conn)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return finish(fail("psql: no answer within the time limit"));
      pollfd p{PQsocket(conn), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (!PQconsumeInput(conn)) return finish(fail(PQerrorMessage(conn)));
    }
    PGresult* res = PQgetResult(conn);
    // A null result means every statement's result has been read.
    if (!res) break;
    ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_TUPLES_OK) {
      // Cleared for each row set, so only the last statement's rows remain; fields are joined by
      // '|' and rows end in '\n', so two rows (1, a) and (2, b) give "1|a\n2|b\n".
      out.clear();
      for (int r = 0; r < PQntuples(res); ++r) {
        for (int c = 0; c < PQnfields(res); ++c) {
          if (c > 0) out += '|';
          out += PQgetvalue(res, r, c);
        }
        out += '\n';
      }
    } else if (st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY && error.empty()) {
      error = PQresultErrorMessage(res);
    }
    PQclear(res);
  }
  PQfinish(conn);
  // An error wins over any rows read.
  if (!error.empty()) return {{}, fail("psql: " + error)};
  return {std::move(out), {}};
}

}  // namespace

base::Result<std::unique_ptr<PgCluster>> PgCluster::create(PgClusterOptions options) {
  std::unique_ptr<PgCluster> c(new PgCluster(std::move(options)));
  // On a failed init, the partly made cluster is destroyed here, which stops its server and
  // removes its folder.
  if (base::Error err = c->init()) return {nullptr, err};
  return {std::move(c), {}};
}

base::Error PgCluster::init() {
  bindir_ = find_bindir();
  if (bindir_.empty()) return fail("no PostgreSQL server found (set PG_BINDIR)");
  Identity who;
  // As root, the server and initdb run as the postgres user, since the server refuses to run as
  // root.
  if (geteuid() == 0) {
    passwd* pw = getpwnam("postgres");
    if (!pw) return fail("running as root needs the 'postgres' system user to run the server");
    who = {true, pw->pw_uid, pw->pw_gid};
    as_postgres_ = true;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }

  std::string pattern = (fs::temp_directory_path() / "pgcluster-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the pattern's own buffer.
  if (!mkdtemp(pattern.data())) return fail("mkdtemp: " + std::string(strerror(errno)));
  folder_ = pattern;
  data_ = folder_ + "/data";
  // The postgres user must own the folder to create the data directory and log in it.
  if (as_postgres_ && chown(folder_.c_str(), uid_, gid_) != 0) {
    return fail("chown " + folder_ + ": " + strerror(errno));
  }

  bool from_template = false;
  if (options_.reuse_template) {
    // A cache that cannot be made (say, a read-only build folder) only costs time.
    if (auto [dir, err] = template_folder(); !err) {
      // cp -a keeps modes, which the server checks on its data directory.
      from_template = !run_step("copy the template", {"cp", "-a", dir + "/data", data_}, Identity{},
                                folder_, std::chrono::seconds(60));
      std::error_code ec;
      // A partial copy is removed so initdb starts on an empty directory.
      if (!from_template) fs::remove_all(data_, ec);
    }
  }
  if (!from_template) {
    // Trust authentication lets every connection here go without a password; --no-sync skips
    // waiting for the disk.
    if (base::Error e = run_step("initdb",
                                 {bindir_ + "/initdb", "--no-sync", "--auth=trust",
                                  "--username=postgres", "--encoding=UTF8", "--locale=C", "-D",
                                  data_},
                                 who, folder_, std::chrono::seconds(120))) {
      return e;
    }
  }
  if (options_.tls) {
    if (base::Error e = run_step(
            "openssl req",
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
             "-keyout", folder_ + "/server.key", "-out", folder_ + "/server.crt"},
            who, folder_, std::chrono::seconds(60))) {
      return e;
    }
    // The server refuses a private key that others can read.
    chmod((folder_ + "/server.key").c_str(), 0600);
  }

  // A port taken between our pick and the server's bind shows as a server that exits at
  // once; another port is tried then.
  base::Error started;
  // Up to five ports are tried; each failed start that left a server running is stopped before the
  // next try.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = testsupport::free_port();
    if (port_ == 0) return fail("no free port on 127.0.0.1");
    started = spawn_server();
    if (!started) started = wait_ready();
    if (!started) break;
    if (pid_ > 0) (void)stop();  // cannot fail on a running server; the start's error counts
  }
  if (started) return started;

  // A template already holds the database and, when asked, the migrations, because its key covers
  // both.
  if (from_template) return {};
  // Doubles each '"' in the identifier: my"db becomes "my""db".
  std::string quoted = "\"";
  for (char ch : options_.database) {
    if (ch == '"') quoted += '"';
    quoted += ch;
  }
  quoted += '"';
  // CREATE DATABASE runs in the maintenance database, which the URL does not name.
  if (auto [out, err] = run_sql(port_, "postgres", "CREATE DATABASE " + quoted,
                                std::chrono::seconds(60));
      err) {
    return fail("creating the database: " + err.text());
  }

  if (options_.migrate) {
    // The migration script runs as ourselves from the source folder, with PSQL pointing at this
    // installation's psql.
    std::string script = std::string(MEMBERS_SOURCE_DIR) + "/scripts/migrate.sh";
    Identity self_identity;
    if (base::Error e = run_step("migrate", {"bash", script, url()}, self_identity,
                                 MEMBERS_SOURCE_DIR, std::chrono::seconds(120),
                                 {"PSQL=" + bindir_ + "/psql"})) {
      return e;
    }
  }
  return {};
}

base::Result<std::string> PgCluster::template_folder() const {
#ifndef MEMBERS_BINARY_DIR
  return {{}, fail("no build folder for templates")};
#else
  // The key covers the bindir, the database name, the migrate flag and, in sorted order, each
  // migration's path and content. Any change to these gives a new folder name, and the '\0'
  // separators keep "ab"+"c" apart from "a"+"bc".
  uint64_t key = 14695981039346656037ull;
  key = fnv1a(key, bindir_);
  key = fnv1a(key, std::string(1, '\0') + options_.database + '\0' + (options_.migrate ? "m" : "-"));
  if (options_.migrate) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(std::string(MEMBERS_SOURCE_DIR) + "/db/migrations", ec)) {
      if (e.path().extension() == ".sql") files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) key = fnv1a(fnv1a(key, f), read_file(f));
  }
  char name[32];
  // The key as 16 hex digits.
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(key));
  const std::string root = std::string(MEMBERS_BINARY_DIR) + "/pg-templates";
  const std::string dir = root + "/" + name;
  // PG_VERSION marks a complete template, since the folder only appears through the rename below.
  if (access((dir + "/data/PG_VERSION").c_str(), F_OK) == 0) return {dir, {}};

  // Made like any cluster, stopped cleanly, and moved into place in one rename, so that a
  // concurrent test program sees either no template or a whole one.
  PgClusterOptions o = options_;
  // A template is made without reuse, so create does not recurse, and without TLS, whose files lie
  // outside the data directory.
  o.reuse_template = false;
  o.tls = false;
  auto [made, err] = create(o);
  if (err) return {{}, err};
  // Stopped first so the copied data files are consistent.
  if (base::Error e = made->stop()) return {{}, e};
  std::error_code ec;
  fs::create_directories(root, ec);
  // The pid in the staging name keeps concurrent builders apart.
  const std::string staging = dir + ".tmp-" + std::to_string(getpid());
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (base::Error e = run_step("save the template", {"cp", "-a", made->data_, staging + "/data"},
                               Identity{}, staging, std::chrono::seconds(60))) {
    fs::remove_all(staging, ec);
    return {{}, e};
  }
  // rename onto an existing non-empty folder fails, so the loser discards its staging copy and
  // uses the winner's.
  if (rename(staging.c_str(), dir.c_str()) != 0) fs::remove_all(staging, ec);  // another won
  if (access((dir + "/data/PG_VERSION").c_str(), F_OK) != 0) return {{}, fail("no template")};
  return {dir, {}};
#endif
}

base::Error PgCluster::spawn_server() {
  // -k puts the Unix socket in the private folder rather than the shared default.
  std::vector<std::string> argv = {
      bindir_ + "/postgres", "-D", data_, "-p", std::to_string(port_), "-k", folder_,
      "-c", "listen_addresses=127.0.0.1",
      // A test cluster holds nothing worth keeping: no waiting for the disk.
      "-c", "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off",
      "-c", "shared_buffers=16MB", "-c", "max_connections=150", "-c", "logging_collector=off",
      "-c", "log_min_messages=warning"};
  if (options_.tls) {
    argv.insert(argv.end(), {"-c", "ssl=on", "-c", "ssl_cert_file=" + folder_ + "/server.crt",
                             "-c", "ssl_key_file=" + folder_ + "/server.key"});
  }
  std::string log_path = folder_ + "/server.log";
  // Opened for appending, so the logs of every restart pile up in the one file that server_log
  // reads.
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return fail("open " + log_path + ": " + strerror(errno));
  Identity who;
  if (as_postgres_) who = {true, uid_, gid_};
  std::vector<std::string> env = child_environment({});
  std::vector<char*> c_argv = c_strings(argv), c_env = c_strings(env);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // argv[0] is already absolute; the server gets its own group and SIGQUIT when its parent
    // thread ends.
    exec_child(who, folder_.c_str(), log_fd, log_fd, argv[0].c_str(), c_argv.data(),
               c_env.data(), true, parent);
  }
  // The parent's copy is closed at once; the child keeps its own.
  close(log_fd);
  if (pid < 0) return fail("fork: " + std::string(strerror(errno)));
  pid_ = pid;
  return {};
}

base::Error PgCluster::wait_ready() {
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port_) +
                               " user=postgres dbname=postgres sslmode=disable connect_timeout=2";
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    // PQping succeeds once the server accepts connections, without needing to log in.
    if (PQping(conninfo.c_str()) == PQPING_OK) return {};
    int status = 0;
    // WNOHANG checks for an early exit without blocking and reaps it; pid_ is cleared so stop is
    // not tried.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return fail("the server exited while starting; its log:\n" + tail(server_log(), 4000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("the server did not accept connections within 60 s; its log:\n" +
              tail(server_log(), 4000));
}

PgCluster::~PgCluster() {
  // Neither fails on a running server, and both are only called on one.
  if (paused_) (void)resume();
  if (pid_ > 0) (void)stop();
  // Removing the folder takes the data, the log and any certificate with it.
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

// url_without_sslmode lets callers add their own sslmode, as with a TLS cluster.
std::string PgCluster::url() const { return url_without_sslmode() + "?sslmode=disable"; }

std::string PgCluster::url_without_sslmode() const {
  return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/" + options_.database;
}

base::Error PgCluster::stop() {
  // A failure here means the server was never started or was already stopped.
  if (pid_ <= 0) return fail("stop: the server is not running");
  if (paused_) (void)resume();  // cannot fail: the server runs
  // SIGINT: fast shutdown, which ends open sessions instead of waiting for them.
  kill(pid_, SIGINT);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  int status = 0;
  // Checks every 10 ms. After 30 s the children are killed first, then the postmaster, which is
  // reaped by a blocking waitpid.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      for (int child : server_children()) kill(child, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Cleared so start may run again.
  pid_ = 0;
  return {};
}

base::Error PgCluster::start() {
  // Refuses a second server on the same data directory.
  if (pid_ > 0) return fail("start: the server is already running");
  if (base::Error e = spawn_server()) return e;
  return wait_ready();
}

std::vector<int> PgCluster::server_children() const {
  std::vector<int> children;
  DIR* proc = opendir("/proc");
  if (!proc) return children;
  while (dirent* e = readdir(proc)) {
    // Only numeric /proc entries are processes.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
    // "pid (comm) state ppid ...": comm may hold blanks, so read after the last ')'.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 1));
    std::string state;
    int ppid = 0;
    // From "123 (postgres: idle) S 100 ..." this reads state "S" and ppid 100.
    rest >> state >> ppid;
    // Only direct children of the postmaster count.
    if (ppid == pid_) children.push_back(std::atoi(e->d_name));
  }
  closedir(proc);
  return children;
}

base::Error PgCluster::pause() {
  if (pid_ <= 0) return fail("pause: the server is not running");
  // The postmaster first, so that it starts no new process meanwhile. Its children lead
  // their own sessions, so they are found one by one.
  kill(pid_, SIGSTOP);
  for (int child : server_children()) kill(child, SIGSTOP);
  paused_ = true;
  return {};
}

base::Error PgCluster::resume() {
  if (pid_ <= 0) return fail("resume: the server is not running");
  // Children go on first and the postmaster last, the reverse of pause.
  for (int child : server_children()) kill(child, SIGCONT);
  kill(pid_, SIGCONT);
  paused_ = false;
  return {};
}

base::Result<std::string> PgCluster::psql(std::string_view sql,
                                          std::chrono::seconds timeout) const {
  // Runs in the test's own database, unlike the CREATE DATABASE in init.
  return run_sql(port_, options_.database, sql, timeout);
}

// Holds the output of every start since the folder was made.
std::string PgCluster::server_log() const { return read_file(folder_ + "/server.log"); }

}  // namespace testsupport
