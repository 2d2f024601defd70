// What a test does when a peer or tool it needs is missing: on a developer's machine it skips,
// in CI it fails. scripts/ensure-deps.sh installs every peer there, so a skip in CI would only
// hide that the test checked nothing.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>

#include <cstdlib>

namespace testing_support {

// CI=true is how CI runs .ci/run; "0" or "false" count as not set.
inline bool RunningInCI() {
  const char* ci = std::getenv("CI");
  return ci && *ci && strcasecmp(ci, "0") != 0 && strcasecmp(ci, "false") != 0;
}

inline ::testing::TestPartResult::Type PeerMissingResult() {
  return RunningInCI() ? ::testing::TestPartResult::kFatalFailure
                       : ::testing::TestPartResult::kSkip;
}

}  // namespace testing_support

// Used like GTEST_SKIP(): returns from the test (or SetUp) with the streamed reason.
#define SKIP_OR_FAIL_WITHOUT_PEER()                                               \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__, "a peer this test needs is missing", \
                           ::testing_support::PeerMissingResult())
