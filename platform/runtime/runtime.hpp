#pragma once
// The asynchronous runtime: one process-wide pool of worker threads (one per core)
// that runs C++20 coroutine tasks, a separate pool for blocking work (name
// resolution, SQLite statements, file I/O), timers on the workers' executor, and
// `block_on` for the few places (start-up) that must wait for a task.
//
// Thread safety: every function here may be called from any thread.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace panelwright::runtime {

template <class T>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// The worker pool's executor. Tasks spawned here may run on any worker thread.
Executor executor();

// The pool for blocking work. Only `run_blocking` should need it.
asio::thread_pool& blocking_pool();

// Number of worker threads (one per core, at least 2).
std::size_t worker_count();

// Starts `task` as a detached task on the worker pool. An exception that escapes
// it is reported on standard error with `what` naming the task; it never ends
// the process.
void spawn(Task<void> task, std::string what = "task");

// Runs `task` on the worker pool and blocks the calling thread until it has
// finished; returns its result or rethrows its exception. Must not be called
// from a worker thread (it would tie up that worker while it waits).
template <class T>
T block_on(Task<T> task) {
  auto future = asio::co_spawn(executor(), std::move(task), asio::use_future);
  return future.get();
}

namespace detail {
template <class R>
struct BlockingResult {
  std::exception_ptr error;
  std::optional<R> value;
};
template <>
struct BlockingResult<void> {
  std::exception_ptr error;
};
struct ToBlockingPool {
  template <class Job>
  void operator()(Job job) const {
    asio::post(blocking_pool(), std::move(job));
  }
};
}  // namespace detail

// Runs `fn` on a thread that may block and resumes the awaiting task on its own
// executor with the result (or the exception `fn` threw). `post(job)` hands the
// move-only callable `job` to that thread and must see it run exactly once.
// The awaiting worker thread is free while `fn` runs.
template <class Post, class F>
auto run_blocking_via(Post post, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Result = detail::BlockingResult<R>;
  Result result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [](auto handler, Post post, F fn) {
        post([handler = std::move(handler), fn = std::move(fn)]() mutable {
          Result r;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              r.value.emplace(fn());
            }
          } catch (...) {
            r.error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(handler, executor());
          asio::dispatch(
              ex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(post), std::move(fn));
  if (result.error) std::rethrow_exception(result.error);
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(*result.value);
  }
}

// Runs `fn` on the blocking pool (see run_blocking_via).
//
// g++ 12 destroys a temporary with owning state twice when it is created inside
// a `co_await` expression: pass a named callable with std::move
// (`auto work = [&] {...}; co_await run_blocking(std::move(work));`) or one whose
// captures are references only.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  return run_blocking_via(detail::ToBlockingPool{}, std::move(fn));
}

// Waits for `duration` without holding a thread.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace panelwright::runtime
