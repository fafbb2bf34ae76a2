#pragma once
// Bounded waits for the thing itself (a condition, a line in a file, a port,
// an answer) instead of a fixed sleep, so a loaded machine can neither fail a
// test nor make it slower than it must be. Free of gtest, for the harnesses
// that the benchmarks share; tests use wait_until (wait.hpp).

#include <algorithm>
#include <chrono>
#include <thread>

namespace panelwright::testing {

// Checks `done` until it holds or `bound` has passed (it is checked once more
// at the end); true when it held. The pauses between checks grow from 1 ms to
// 20 ms, so a quick condition is seen at once and a slow one costs little.
// `done` runs on the calling thread.
template <class Done>
bool poll_until(Done&& done, std::chrono::milliseconds bound) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + bound;
  milliseconds pause{1};
  while (!done()) {
    const auto now = steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, milliseconds(20));
  }
  return true;
}

}  // namespace panelwright::testing
