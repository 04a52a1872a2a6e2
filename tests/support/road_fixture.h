#pragma once
// The surroundings of a road test: the stand-in service on a free loopback
// port and a fresh temporary home folder for the managers the test builds,
// both gone when the test ends. MAINROAD_TEST_DEBUG in the environment turns
// the process logger to debug.
//
// Owned by gtest, one per test; used from the test's own thread.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "e2e/test_process.h"
#include "support/server_test_support.h"
#include "utils/log.h"

namespace brindlemo::testing {

class StandinRoadTest : public ::testing::Test {
 protected:
  // Starts the stand-in here rather than in the constructor, so a fixture
  // that skips its test first starts nothing.
  void SetUp() override {
    if (std::getenv("MAINROAD_TEST_DEBUG")) utils::StandardLogger()->SetLevel(utils::Level::Debug);
    standin_ = std::make_unique<StandinProcess>();
    ASSERT_TRUE(standin_->Ready()) << standin_->Log();
  }

  StandinProcess& standin() { return *standin_; }
  TempDir home_;

 private:
  std::unique_ptr<StandinProcess> standin_;
};

}  // namespace brindlemo::testing
