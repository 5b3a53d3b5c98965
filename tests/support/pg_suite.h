#pragma once
// A GoogleTest suite whose tests share one throwaway PostgreSQL cluster, made when the suite
// starts and removed when it ends.

#include <gtest/gtest.h>

#include <memory>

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

  static inline std::unique_ptr<PgCluster> cluster;
};

}  // namespace testsupport
