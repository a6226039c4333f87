// Skipping a test for want of something the machine lacks.
//
// In CI (CI=true) a missing service is a failure, not a pass: ZENTORA_SKIP
// fails the test there and skips it elsewhere. A skip that is right on every
// machine (a case that needs root, run by an ordinary user) says so with
// ZENTORA_ALLOWED_SKIP, which skips everywhere and names itself allowed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace zentora::testing {

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::strcmp(ci, "0") != 0 && std::strcmp(ci, "false") != 0;
}

}  // namespace zentora::testing

#define ZENTORA_SKIP(reason)                                          \
  do {                                                                \
    if (::zentora::testing::InCI()) {                                 \
      GTEST_FAIL() << "required in CI but unavailable: " << (reason); \
    }                                                                 \
    GTEST_SKIP() << (reason);                                         \
  } while (0)

#define ZENTORA_ALLOWED_SKIP(reason) GTEST_SKIP() << "allowed skip: " << (reason)
