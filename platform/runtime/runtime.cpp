/*
 * Creates the worker pool and the blocking pool together on the first call to any function here,
 * then hands out the worker executor, the blocking pool and the worker count. spawn starts a
 * detached task whose completion handler only prints an escaped exception, and sleep_for waits on
 * a timer bound to the awaiting task's own executor.
 */
#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace panelwright::runtime {
namespace {

constexpr std::size_t kBlockingThreads = 64;

struct Pools {
  // Declared before `workers` so that it is set first and the pool is built from it; a
  // hardware_concurrency of 0 or 1 still gives 2 threads.
  std::size_t workers_n;
  asio::thread_pool workers;
  asio::thread_pool blocking;
  Pools()
      : workers_n(std::max<std::size_t>(2, std::thread::hardware_concurrency())),
        workers(workers_n),
        blocking(kBlockingThreads) {}
};

// Never destroyed: threads still busy with blocking work at exit must not hold
// up the process's end.
Pools& pools() {
  static Pools* p = new Pools();
  return *p;
}

}  // namespace

Executor executor() { return pools().workers.get_executor(); }

asio::thread_pool& blocking_pool() { return pools().blocking; }

std::size_t worker_count() { return pools().workers_n; }

void spawn(Task<void> task, std::string what) {
  asio::co_spawn(executor(), std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "%s failed: %s\n", what.c_str(), ex.what());
    } catch (...) {
      std::fprintf(stderr, "%s failed\n", what.c_str());
    }
  });
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace panelwright::runtime
