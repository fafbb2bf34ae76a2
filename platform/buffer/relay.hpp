#pragma once
// Hands a byte stream from the thread that receives it to a consumer on the
// pool for blocking work, so that receiving the next bytes overlaps consuming
// the last ones. The pieces given are gathered into blocks of up to
// `block_size` bytes (a larger piece makes a block of its own), and each block
// goes to the consumer as one piece once the next piece would not fit or it is
// full (the last one by `finish`): the consumer sees every byte in the order
// given, in fewer, larger pieces, one call after another, never two at once.
// Handing over fewer blocks wakes the consuming thread less often.
//
// The relay owns `blocks` blocks; while every one is still queued or being
// consumed, `put` waits for the consumer to finish one. The memory held is thus
// at most `blocks` times the larger of `block_size` and the largest piece
// given, whatever the speeds of the two sides.
//
// Failures: an exception the consumer throws ends the consuming (later bytes
// are dropped) and is rethrown by the next `put` or by `finish`.
//
// Threads: `put` and `finish` are called by one thread at a time (the
// producer); the consumer runs on the blocking pool.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace panelwright::buffer {

class Relay {
 public:
  using Consumer = std::function<void(std::string_view)>;

  // REQUIRES: blocks >= 1. What `consumer` refers to outlives the relay.
  explicit Relay(Consumer consumer, std::size_t blocks = 4, std::size_t block_size = 1024 * 1024);
  // Waits for the pieces already handed over to be consumed (a failure among
  // them is dropped).
  ~Relay();

  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Copies `piece` into the block being filled (queueing that block for the
  // consumer first when the piece would not fit in it), and queues the block
  // once it holds `block_size` bytes; waits while no block is free.
  void put(std::string_view piece);

  // Queues the block being filled, if it holds any byte, and waits until every
  // byte given has been consumed; rethrows the consumer's failure, if any.
  void finish();

 private:
  struct Shared;
  void wait_idle(std::unique_lock<std::mutex>& lock);
  void hand_over();

  Consumer consumer_;
  std::size_t block_size_;
  std::unique_ptr<Shared> shared_;
  std::string filling_;   // the block being filled, taken from the free ones
  bool holding_ = false;  // whether filling_ is such a block
};

}  // namespace panelwright::buffer
