#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace rt = panelwright::runtime;

TEST(Runtime, BlockOnReturnsValueAndRethrows) {
  EXPECT_EQ(rt::block_on([]() -> rt::Task<int> { co_return 42; }()), 42);
  EXPECT_THROW(rt::block_on([]() -> rt::Task<int> {
                 throw std::runtime_error("boom");
                 co_return 0;
               }()),
               std::runtime_error);
}

TEST(Runtime, RunBlockingLeavesTheWorkerAndComesBack) {
  auto result = rt::block_on([]() -> rt::Task<std::pair<bool, bool>> {
    auto outer = std::this_thread::get_id();
    auto inner = co_await rt::run_blocking([] { return std::this_thread::get_id(); });
    // Back on a worker of the pool, not on the blocking thread.
    auto after = std::this_thread::get_id();
    co_return std::pair{inner != outer, after != inner};
  }());
  EXPECT_TRUE(result.first);
  EXPECT_TRUE(result.second);
  EXPECT_THROW(
      rt::block_on([]() -> rt::Task<void> { co_await rt::run_blocking([] { throw std::logic_error("x"); }); }()),
      std::logic_error);
}

TEST(Runtime, ManyBlockingCallsDoNotStarveWorkers) {
  // More blocking waits than worker threads: each one must leave its worker free.
  std::atomic<int> done{0};
  std::promise<void> all;
  const int n = static_cast<int>(rt::worker_count()) * 4;
  for (int i = 0; i < n; ++i) {
    // Coroutine lambdas must take what they use as parameters: the closure is gone
    // once the first suspension returns.
    rt::spawn([](std::atomic<int>* done, std::promise<void>* all, int n) -> rt::Task<void> {
      co_await rt::run_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
      if (++*done == n) all->set_value();
    }(&done, &all, n));
  }
  auto timer_done = rt::block_on([]() -> rt::Task<bool> {
    co_await rt::sleep_for(std::chrono::milliseconds(1));
    co_return true;
  }());
  EXPECT_TRUE(timer_done);
  all.get_future().wait();
  EXPECT_EQ(done.load(), n);
}
