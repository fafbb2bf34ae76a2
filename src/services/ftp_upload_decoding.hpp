#pragma once
// An upload's base64 text decoded beside the connection: the text is decoded
// over itself (the content needs no buffer of its own) on the pool for
// blocking work while the caller goes on, and the caller takes the outcome
// where its decoding step stands.

#include "platform/runtime/runtime.hpp"

#include <asio/experimental/concurrent_channel.hpp>

#include <expected>
#include <memory>
#include <string>

namespace panelwright::services {

// A base64 text being decoded on a thread for blocking work. The job owns the
// text and shares the decoding with the caller, so a caller that ends before
// it asks for the outcome leaves the job to finish and free it on its own.
class Base64Decoding {
 public:
  // The content, or the decoder's error text.
  using Outcome = std::expected<std::string, std::string>;

  explicit Base64Decoding(const runtime::Executor& ex);

  // Decodes `text` and hands the outcome over. Runs on the blocking pool.
  void run(std::string text);

  // REQUIRES: awaited once.
  runtime::Task<Outcome> outcome();

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, Outcome)> done_;
};

// Starts decoding `text` on the pool for blocking work; the outcome is handed
// over on the worker pool's executor.
std::shared_ptr<Base64Decoding> decode_beside(std::string text);

}  // namespace panelwright::services
