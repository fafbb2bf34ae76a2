#pragma once
// Drives the invoke entry as the shell would and collects the answers, so tests
// can check that every call is answered exactly once and with what.

#include "platform/ipc/ipc.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace panelwright::test_support {

// What one call received. Filled by the responder's sink, from any thread.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  int answers = 0;
  ipc::Answer answer;
  std::thread::id thread;

  // Waits until the first answer arrives or `limit` passes.
  std::optional<ipc::Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
};

// A request for `command` whose responder records into the returned Received.
struct PendingCall {
  ipc::InvokeRequest request;
  std::shared_ptr<Received> received;
};
PendingCall make_call(std::string command, json::Payload payload, std::shared_ptr<ipc::AppState> state);

// Calls the invoke entry with `payload` (invoke_json: the arguments as JSON text)
// and waits for the answer. A call that is not answered within the limit fails the current test
// and gives an answer whose text says so.
ipc::Answer invoke_and_wait(std::string command, json::Payload payload, std::shared_ptr<ipc::AppState> state,
                            std::chrono::milliseconds limit = std::chrono::seconds(20));
ipc::Answer invoke_json(std::string command, std::string_view args_json, std::shared_ptr<ipc::AppState> state,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

// The JSON string text of `text`, as a rejection carries it.
std::string rejected(std::string_view text);

}  // namespace panelwright::test_support
