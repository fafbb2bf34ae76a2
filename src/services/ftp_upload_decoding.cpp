/*
 * Decodes on a blocking-pool thread and hands the one outcome through a one-slot channel bound to
 * the caller's executor.
 */
#include "src/services/ftp_upload_decoding.hpp"

#include "platform/codec/base64.hpp"

// g++ 12 misreads asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace panelwright::services {

Base64Decoding::Base64Decoding(const runtime::Executor& ex) : done_(ex, 1) {}

void Base64Decoding::run(std::string text) {
  auto r = codec::decode_base64_in_place(text);
  // With one slot and one send, try_send does not wait; a decoder failure becomes the Outcome's
  // error text.
  done_.try_send(asio::error_code(), r ? Outcome(std::move(text)) : Outcome(std::unexpected(r.error())));
}

runtime::Task<Base64Decoding::Outcome> Base64Decoding::outcome() {
  co_return co_await done_.async_receive(asio::use_awaitable);
}

std::shared_ptr<Base64Decoding> decode_beside(std::string text) {
  auto decoding = std::make_shared<Base64Decoding>(runtime::executor());
  // The captured pointer keeps the decoding alive until run returns, even if the caller has
  // dropped its own.
  asio::post(runtime::blocking_pool(),
             [decoding, text = std::move(text)]() mutable { decoding->run(std::move(text)); });
  return decoding;
}

}  // namespace panelwright::services
