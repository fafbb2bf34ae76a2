#pragma once
// Drives an ipc::Plugin the way the shell does, without a window: calls carry a
// JSON payload and wait (bounded) for their one answer; events the plugin emits
// are collected and can be waited for.

#include "platform/ipc/ipc.hpp"
#include "platform/json/json.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace panelwright::testing {

struct Event {
  std::string channel;
  std::string text;   // the JSON text as emitted
  json::Value value;  // parsed
};

class PluginPage {
 public:
  explicit PluginPage(std::shared_ptr<ipc::Plugin> plugin)
      : plugin_(std::move(plugin)), state_(std::make_shared<State>()) {}

  // The answer to one call; {ok=false, json="\"...\""} when rejected. A call
  // the plugin does not know gives ok=false and json "unknown".
  ipc::Answer call(const std::string& command, json::Payload payload,
                   std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto promise = std::make_shared<std::promise<ipc::Answer>>();
    auto future = promise->get_future();
    ipc::InvokeRequest request;
    request.command = "plugin:" + plugin_->name() + "|" + command;
    request.payload = std::move(payload);
    request.responder = ipc::Responder([promise](ipc::Answer a) { promise->set_value(std::move(a)); });
    request.context.window_label = "main";
    request.context.webview_label = "main";
    request.context.emit = [state = state_](std::string channel, std::string text) {
      state->push(std::move(channel), std::move(text));
    };
    if (plugin_->handle(command, std::move(request))) return {false, "unknown"};
    if (future.wait_for(limit) != std::future_status::ready) return {false, "\"no answer in time\""};
    return future.get();
  }

  // The first event from index `from` on for which `pred` holds, waiting up to `limit`.
  template <class Pred>
  std::optional<Event> wait_event(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                                  std::size_t from = 0) {
    std::unique_lock lock(state_->mutex);
    std::optional<Event> found;
    state_->cv.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < state_->events.size(); ++i) {
        if (pred(state_->events[i])) {
          found = state_->events[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }

 private:
  // Shared with the emit sinks, which may outlive the page.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Event> events;
    void push(std::string channel, std::string text) {
      auto value = json::parse(text);
      std::lock_guard lock(mutex);
      events.push_back(Event{std::move(channel), std::move(text), value ? *value : json::Value()});
      cv.notify_all();
    }
  };

  std::shared_ptr<ipc::Plugin> plugin_;
  std::shared_ptr<State> state_;
};

// "ok null", "error \"text\"": one string per answer, for comparisons.
inline std::string str(const ipc::Answer& a) { return (a.ok ? "ok " : "error ") + a.json; }
inline std::string rejected(std::string_view text) { return "error " + json::quoted(text); }
inline const std::string kNull = "ok null";

}  // namespace panelwright::testing
