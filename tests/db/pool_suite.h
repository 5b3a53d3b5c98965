#pragma once
// What the pool's tests share: a throwaway cluster for the suite, a pool opener, and a way to
// run several operations at once on one event loop.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/task.h"
#include "db/pool.h"
#include "support/pg_suite.h"
#include "support/run_task.h"

namespace dbtest {

using testsupport::run_task;

class PoolTest : public testsupport::PgClusterSuite {
 protected:
  static std::shared_ptr<db::Pool> open(const std::string& url, db::PoolOptions options) {
    return open_pool(url, options);
  }
  static std::shared_ptr<db::Pool> open(const std::string& url, unsigned max = 4) {
    return open_pool(url, {.max_connections = max});
  }
};

// Runs every task to its end together on one event loop run by this thread; rethrows the
// first exception one of them ended with.
template <typename... Makers>
void run_together(Makers&&... makers) {
  boost::asio::io_context io;
  std::exception_ptr first;
  auto spawn = [&](base::Task<void> task) {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      if (e && !first) first = e;
    });
  };
  (spawn(makers()), ...);
  io.run();
  if (first) std::rethrow_exception(first);
}

}  // namespace dbtest
