#pragma once
// A throwaway PostgreSQL server for tests: a fresh cluster in a temporary folder, listening
// on a free loopback port, with the project's migrations applied. When the test process runs
// as root, the server runs as the "postgres" system user (PostgreSQL refuses root).
//
//   static std::unique_ptr<testsupport::PgCluster> pg;
//   static void SetUpTestSuite() {
//     auto [c, err] = testsupport::PgCluster::create();
//     ASSERT_FALSE(err) << err.text();
//     pg = std::move(c);
//   }
//   ... db::Pool::open(pg->url()) ...
//
// Make the cluster on a thread that outlives it (the main thread, as above): the server is
// told to quit when the thread that started it ends, so a crashed test leaves no server behind.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace testsupport {

struct PgClusterOptions {
  // The database the URL names; created empty, then migrated.
  std::string database = "members";
  // Apply db/migrations with scripts/migrate.sh.
  bool migrate = true;
  // Also serve TLS (self-signed certificate made with the openssl command); plain connections
  // are accepted either way.
  bool tls = false;
  // Start from a copy of a cluster made once and kept in the build folder (keyed by the
  // PostgreSQL version, the database name and the migrations' text), which saves initdb and
  // the migrations: a few tenths of a second per cluster instead of a second.
  bool reuse_template = true;
};

class PgCluster {
 public:
  // Makes, starts and prepares a cluster (about a second). The error says which step failed,
  // with the server's log when it did not come up.
  static base::Result<std::unique_ptr<PgCluster>> create(PgClusterOptions options = {});

  // Stops the server (resuming it first if paused) and removes the folder.
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // "postgres://postgres@127.0.0.1:PORT/DATABASE?sslmode=disable"; the user needs no password.
  std::string url() const;
  // The same URL without sslmode, for testing the client's default.
  std::string url_without_sslmode() const;
  int port() const { return port_; }
  const std::string& database() const { return options_.database; }

  // Fast shutdown (open sessions are ended); waits until the server has exited.
  base::Error stop();
  // Starts the stopped server again on the same port; waits until it accepts connections.
  base::Error start();
  // Freezes the server and every server process (SIGSTOP): connections hang, as with a host
  // that stopped answering. resume() (SIGCONT) lets them go on.
  base::Error pause();
  base::Error resume();
  bool running() const { return pid_ > 0; }

  // Runs sql (one or more statements) in the database as the superuser, and gives the rows
  // of the last statement as text: columns joined by '|', rows ended by '\n', NULL as empty.
  // Gives up after timeout (e.g. while the server is paused).
  base::Result<std::string> psql(std::string_view sql,
                                 std::chrono::seconds timeout = std::chrono::seconds(30)) const;

  // The server's log so far, for diagnosing a failed test.
  std::string server_log() const;
  // The folder holding the cluster.
  const std::string& folder() const { return folder_; }

 private:
  explicit PgCluster(PgClusterOptions options) : options_(std::move(options)) {}
  base::Error init();
  // The folder of the cached template for these options, made first when missing.
  base::Result<std::string> template_folder() const;
  base::Error spawn_server();
  base::Error wait_ready();
  std::vector<int> server_children() const;

  PgClusterOptions options_;
  std::string bindir_;
  std::string folder_;
  std::string data_;
  int port_ = 0;
  int pid_ = 0;  // the postmaster, while running
  bool paused_ = false;
  bool as_postgres_ = false;  // running as root: the server runs as "postgres"
  unsigned uid_ = 0, gid_ = 0;
};

}  // namespace testsupport
