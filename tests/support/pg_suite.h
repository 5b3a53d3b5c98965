#pragma once
// A GoogleTest suite whose tests share one throwaway PostgreSQL cluster, made when the suite
// starts and removed when it ends.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/pool.h"
#include "support/pg_cluster.h"

namespace testsupport {

class PgClusterSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto [c, err] = PgCluster::create();
    ASSERT_FALSE(err) << err.text();
    cluster = std::move(c);
  }
  static void TearDownTestSuite() { cluster.reset(); }
  void SetUp() override { ASSERT_TRUE(cluster) << "no cluster"; }

  // A pool on url, the suite's cluster when empty; a pool that cannot be opened fails the test
  // (and gives null).
  static std::shared_ptr<db::Pool> open_pool(const std::string& url = "", db::PoolOptions options = {}) {
    auto [pool, err] = db::Pool::open(url.empty() ? cluster->url() : url, options);
    EXPECT_FALSE(err) << err.text();
    return pool;
  }

  static inline std::unique_ptr<PgCluster> cluster;
};

}  // namespace testsupport
