#pragma once
// Deadlines for tasks: a task raced against a watchdog timer with asio's
// awaitable operators, `co_await (work() || watchdog(deadline))`. The same
// helper serves a fixed limit (a step that must finish by a moment) and an idle
// limit (a transfer that must keep moving): the work may move its deadline
// forward whenever it makes progress, and the watchdog only fires once the
// deadline it finds on waking has passed.
//
// Threads: a Deadline is read by the watchdog and moved by the work, both on the
// executor that runs `run_until`. When the work's I/O objects belong to a strand,
// await `run_until` from a coroutine on that strand, so that the timer, the
// work and the cancellation between them never run on two threads at once.

#include "platform/runtime/runtime.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace panelwright::runtime {

using Clock = std::chrono::steady_clock;

// Now plus `seconds`; when the clock cannot hold that sum (a limit near the top
// of the 64-bit range), now plus 946,080,000 seconds (30 years of 365 days).
inline Clock::time_point deadline_after(std::uint64_t seconds) {
  constexpr std::chrono::seconds kFallback(946'080'000);
  auto now = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (room < 0 || seconds > static_cast<std::uint64_t>(room)) return now + kFallback;
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// The moment by which a piece of work must finish or make progress.
class Deadline {
 public:
  explicit Deadline(Clock::time_point at) : at_(at) {}

  Clock::time_point at() const { return at_; }

  // Moves the deadline (usually forward, after progress). Takes effect when the
  // watchdog next wakes; a deadline moved earlier fires no sooner than the one
  // the watchdog is already waiting for.
  void move_to(Clock::time_point at) { at_ = at; }

 private:
  Clock::time_point at_;
};

namespace detail {

// The work's outcome, or the exception it ended with, so that a failing work
// still completes the race at once instead of waiting for the watchdog.
template <class T>
struct Caught {
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
Task<Caught<T>> caught(Task<T> work) {
  Caught<T> out;
  try {
    out.value.emplace(co_await std::move(work));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

// Completes once `deadline` has passed. Completions that are already queued run
// before it completes, so an outcome that is ready at the deadline still wins.
inline Task<void> watchdog(const Deadline& deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at(deadline.at());
    co_await timer.async_wait(asio::use_awaitable);
    if (Clock::now() >= deadline.at()) break;
  }
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace detail

// Runs `work` until it finishes, or until `deadline` passes while it is still
// waiting.
//   - Gives the work's result when the work finished first; an outcome that is
//     ready is taken even when the deadline has passed by the time it is seen.
//   - Gives nothing when the deadline came first. The work has then been
//     cancelled (its pending operation ends with operation_aborted, and any
//     later wait in it throws) and has ended before `run_until` returns, so
//     whatever it opened is no longer in use.
//   - A deadline that has already passed when `run_until` is called gives
//     nothing at once and `work` never starts: meant for work that waits at
//     least once, which cannot be complete at its very first step.
//   - An exception that ends `work` is rethrown here.
// `deadline` must outlive the call; the work may move it (see Deadline).
template <class T>
Task<std::optional<T>> run_until(const Deadline& deadline, Task<T> work) {
  static_assert(!std::is_void_v<T>, "give the work a result type");
  using namespace asio::experimental::awaitable_operators;
  if (Clock::now() >= deadline.at()) co_return std::nullopt;
  // Named: g++ 12 may destroy a temporary with owning state inside co_await twice.
  auto race = detail::caught(std::move(work)) || detail::watchdog(deadline);
  auto raced = co_await std::move(race);
  if (raced.index() != 0) co_return std::nullopt;
  auto& outcome = std::get<0>(raced);
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(*outcome.value);
}

}  // namespace panelwright::runtime
