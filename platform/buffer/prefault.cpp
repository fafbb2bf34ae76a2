#include "platform/buffer/prefault.hpp"

#include "platform/runtime/runtime.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace panelwright::buffer {
namespace {

// Cleared for good once the kernel refuses the advice (older than Linux 5.14).
std::atomic<bool> g_supported{true};

}  // namespace

// Pieces of the window are faulted in side by side: one thread alone zeroes
// fresh pages more slowly than a writer fills them.
constexpr std::size_t kPieces = 4;

// Jobs that have not started when the writer settles are dropped unstarted
// (their generation is over), so settling waits only for jobs already at work:
// a busy pool for blocking work cannot hold the writer.
struct Prefault::Shared {
  std::mutex mutex;
  std::condition_variable idle;
  std::uint64_t generation = 0;  // all guarded by mutex
  std::size_t pending = 0;       // jobs of this generation not yet finished
  std::size_t running = 0;       // jobs faulting in right now, of any generation
};

Prefault::Prefault(std::size_t window) : shared_(std::make_shared<Shared>()), window_(window) {}

Prefault::~Prefault() { settle(); }

void Prefault::advance(const char* begin, std::size_t written, std::size_t capacity) {
  if (!g_supported.load(std::memory_order_relaxed)) return;
  if (begin != begin_) {
    settle();
    begin_ = begin;
    faulted_ = 0;
  }
  const std::size_t piece = window_ / kPieces;
  const std::size_t limit = std::min(capacity, written + window_);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(begin);
  faulted_ = std::max(faulted_, written);
  while (faulted_ + piece <= limit) {
    std::uint64_t generation;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->pending == kPieces) return;
      ++shared_->pending;
      generation = shared_->generation;
    }
    auto from = (base + faulted_) & ~(page - 1);
    auto to = (base + faulted_ + piece) & ~(page - 1);
    faulted_ += piece;
    asio::post(runtime::blocking_pool(), [shared = shared_, generation, from, to] {
      {
        std::lock_guard lock(shared->mutex);
        if (generation != shared->generation) return;
        ++shared->running;
      }
      if (to > from && ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0 &&
          errno == EINVAL) {
        g_supported.store(false, std::memory_order_relaxed);
      }
      std::lock_guard lock(shared->mutex);
      --shared->running;
      if (generation == shared->generation) --shared->pending;
      shared->idle.notify_all();
    });
  }
}

void Prefault::settle() {
  std::unique_lock lock(shared_->mutex);
  ++shared_->generation;
  shared_->pending = 0;
  shared_->idle.wait(lock, [&] { return shared_->running == 0; });
}

}  // namespace panelwright::buffer
