/*
 * Builds an invoke request whose responder records into a shared Received, sends it through invoke
 * and waits, with a bound, for the first answer. The Received is held by both the responder and
 * the test, so it outlives whichever finishes first. invoke_json parses the argument text first.
 * Bad text and a missed deadline fail the test and return a placeholder answer.
 */
#include "tests/support/invoke/invoke_client.hpp"

#include "src/router.hpp"

#include <gtest/gtest.h>

namespace panelwright::test_support {

std::optional<ipc::Answer> Received::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  // The predicate absorbs spurious wakeups and checks only the count, so the answer returned is
  // always the first one.
  if (!changed.wait_for(lock, limit, [&] { return answers > 0; })) return std::nullopt;
  return answer;
}

PendingCall make_call(std::string command, json::Payload payload, std::shared_ptr<ipc::AppState> state) {
  auto received = std::make_shared<Received>();
  ipc::Responder responder([received](ipc::Answer answer) {
    std::lock_guard lock(received->mutex);
    // Only the first answer and its thread are kept. Later answers still raise the count, so a
    // test can see a call answered twice.
    if (++received->answers == 1) {
      received->answer = std::move(answer);
      received->thread = std::this_thread::get_id();
    }
    received->changed.notify_all();
  });
  ipc::CallContext context;
  context.window_label = "main";
  context.webview_label = "main";
  context.origin_url = "https://localhost:8080/";
  context.state = std::move(state);
  return PendingCall{
      ipc::InvokeRequest{std::move(command), std::move(payload), std::move(responder), std::move(context)},
      std::move(received)};
}

ipc::Answer invoke_and_wait(std::string command, json::Payload payload, std::shared_ptr<ipc::AppState> state,
                            std::chrono::milliseconds limit) {
  // command is copied, not moved, because the failure message below still needs it.
  auto call = make_call(command, std::move(payload), std::move(state));
  invoke(std::move(call.request));
  auto answer = call.received->wait(limit);
  if (!answer) {
    ADD_FAILURE() << command << " was not answered in time";
    return ipc::Answer{false, "<no answer>"};
  }
  return *answer;
}

ipc::Answer invoke_json(std::string command, std::string_view args_json, std::shared_ptr<ipc::AppState> state,
                        std::chrono::milliseconds limit) {
  auto args = json::parse(args_json);
  if (!args) {
    ADD_FAILURE() << "bad test arguments: " << args_json;
    return ipc::Answer{false, "<bad arguments>"};
  }
  return invoke_and_wait(std::move(command), json::Payload(std::move(*args)), std::move(state), limit);
}

std::string rejected(std::string_view text) { return json::quoted(text); }

}  // namespace panelwright::test_support
