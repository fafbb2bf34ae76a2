#include "platform/buffer/relay.hpp"

#include "platform/runtime/runtime.hpp"

#include <asio/strand.hpp>

namespace panelwright::buffer {

struct Relay::Shared {
  explicit Shared(std::size_t blocks)
      : strand(asio::make_strand(runtime::blocking_pool())), free(blocks), total(blocks) {}

  // Runs the consumer's calls one after another, in the order they were posted.
  asio::strand<asio::thread_pool::executor_type> strand;
  std::mutex mutex;
  std::condition_variable returned;
  std::vector<std::string> free;  // the blocks not handed over; all guarded by mutex
  std::size_t total;
  std::exception_ptr failure;
};

Relay::Relay(Consumer consumer, std::size_t blocks, std::size_t block_size)
    : consumer_(std::move(consumer)), block_size_(block_size), shared_(std::make_unique<Shared>(blocks)) {}

Relay::~Relay() {
  std::unique_lock lock(shared_->mutex);
  if (holding_) shared_->free.push_back(std::move(filling_));
  wait_idle(lock);
}

void Relay::wait_idle(std::unique_lock<std::mutex>& lock) {
  shared_->returned.wait(lock, [&] { return shared_->free.size() == shared_->total; });
}

void Relay::put(std::string_view piece) {
  // A block never grows past its size to take a piece in: it goes as it is.
  if (holding_ && !filling_.empty() && filling_.size() + piece.size() > block_size_) hand_over();
  if (!holding_) {
    std::unique_lock lock(shared_->mutex);
    shared_->returned.wait(lock, [&] { return !shared_->free.empty(); });
    if (shared_->failure) std::rethrow_exception(shared_->failure);
    filling_ = std::move(shared_->free.back());
    shared_->free.pop_back();
    holding_ = true;
    filling_.clear();
  }
  if (filling_.capacity() < block_size_) filling_.reserve(block_size_);
  filling_.append(piece);
  if (filling_.size() >= block_size_) hand_over();
}

void Relay::hand_over() {
  holding_ = false;
  auto consume = [this, block = std::move(filling_)]() mutable {
    bool failed;
    {
      std::lock_guard lock(shared_->mutex);
      failed = shared_->failure != nullptr;
    }
    std::exception_ptr failure;
    if (!failed) {
      try {
        consumer_(block);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    std::lock_guard lock(shared_->mutex);
    if (failure) shared_->failure = failure;
    shared_->free.push_back(std::move(block));
    shared_->returned.notify_all();
  };
  try {
    asio::post(shared_->strand, std::move(consume));
  } catch (...) {
    // The block never reached the consumer; it is counted free again.
    std::lock_guard lock(shared_->mutex);
    shared_->free.push_back(std::string());
    throw;
  }
}

void Relay::finish() {
  if (holding_ && !filling_.empty()) hand_over();
  std::unique_lock lock(shared_->mutex);
  if (holding_) {
    shared_->free.push_back(std::move(filling_));
    holding_ = false;
  }
  wait_idle(lock);
  if (shared_->failure) std::rethrow_exception(std::exchange(shared_->failure, nullptr));
}

}  // namespace panelwright::buffer
