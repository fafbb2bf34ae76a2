#pragma once
// A bounded wait as a gtest assertion:
//   EXPECT_TRUE(wait_until([&] { return server.closed(); }, 10s, "the client to hang up"));
// fails with "gave up after 10000 ms waiting for the client to hang up".
// Bounds are generous (seconds): they only end a test that would hang.

#include "tests/support/poll.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

namespace panelwright::testing {

template <class Done>
::testing::AssertionResult wait_until(Done&& done, std::chrono::milliseconds bound, std::string_view what) {
  if (poll_until(done, bound)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "gave up after " << bound.count() << " ms waiting for " << what;
}

}  // namespace panelwright::testing
