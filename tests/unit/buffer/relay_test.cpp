#include "platform/buffer/relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

using panelwright::buffer::Relay;

// Every byte arrives once, in order, gathered into blocks, from one call at a
// time; the bytes waiting never pass the bound, and the caller's buffer may be
// reused as soon as `put` returns.
TEST(Relay, KeepsOrderAndBoundsWhatWaits) {
  constexpr std::size_t kBlocks = 3, kBlockSize = 4096, kMostPiece = 1000;
  std::mt19937 rng(5);
  std::string sent, received;
  std::atomic<std::size_t> put_bytes{0};
  std::atomic<int> inside{0};
  bool overlapped = false, too_much_waiting = false;
  std::size_t pieces = 0, short_pieces = 0;
  {
    Relay relay(
        [&](std::string_view piece) {
          if (inside.fetch_add(1) != 0) overlapped = true;
          if (piece.size() <= kBlockSize - kMostPiece) ++short_pieces;
          // What was given and not yet consumed (counted late by the producer).
          const auto waiting = static_cast<long>(put_bytes.load()) - static_cast<long>(received.size());
          if (waiting > static_cast<long>(kBlocks * std::max(kBlockSize, kMostPiece))) too_much_waiting = true;
          if (pieces++ % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          received.append(piece);
          inside.fetch_sub(1);
        },
        kBlocks, kBlockSize);
    std::string scratch;
    for (int k = 0; k < 2000; ++k) {
      scratch.assign(1 + rng() % kMostPiece, '\0');
      for (auto& c : scratch) c = static_cast<char>(rng());
      sent += scratch;
      relay.put(scratch);
      put_bytes += scratch.size();
      scratch.assign(scratch.size(), 'X');  // the relay holds its own copy
    }
    relay.finish();
    EXPECT_TRUE(received == sent);
  }
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(too_much_waiting);
  EXPECT_LE(short_pieces, 1u);  // at most the last one: pieces are gathered
  EXPECT_GT(pieces, 100u);
}

// A failure of the consumer stops the consuming and reaches the producer, by
// a later `put` or by `finish`, whichever comes after it.
TEST(Relay, HandsTheConsumersFailureBack) {
  std::string received;
  Relay relay(
      [&](std::string_view piece) {
        if (!received.empty()) throw std::runtime_error("disk full");
        received.append(piece);
      },
      2, 4);
  try {
    for (const char* piece : {"aaaa", "bbbb", "cccc", "dddd"}) relay.put(piece);
    relay.finish();
    ADD_FAILURE() << "the failure did not reach the producer";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_EQ(received, "aaaa");
}

// Left without `finish` (a transfer that failed half way), the relay still
// waits for the blocks handed over before it goes, so nothing the consumer
// refers to is used after; the block being filled is dropped.
TEST(Relay, WaitsForTheConsumerWhenDroppedEarly) {
  std::string received;
  {
    Relay relay(
        [&](std::string_view piece) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          received.append(piece);
        },
        2, 2);
    relay.put("ab");
    relay.put("cd");
    relay.put("e");
  }
  EXPECT_EQ(received, "abcd");
}
