// The unit-test programs' main: runs the tests, then stops the blocking pools, as the
// services do at their end, so that the pool threads end (and the crypto library frees their
// per-thread state) before the exit handlers run.
#include <gtest/gtest.h>

#include "core/offload.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  kestrove::stopPools();
  return rc;
}
