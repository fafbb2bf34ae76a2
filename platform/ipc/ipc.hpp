#pragma once
// The invoke channel's GTK-free half: what one page call carries to the native
// side, the responder that answers it exactly once, the shared application state,
// and the interface of plugins. The web-view shell builds these; the command
// router, the command tasks, the plugins and the permission gate consume them, so
// all of those can be driven in tests without a window.

#include "platform/json/json.hpp"

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace panelwright::ipc {

// One answer to a page call. `ok` resolves the page's promise with the JSON text
// `json`; otherwise the page's call is rejected with the JSON value in `json`
// (normally a JSON string holding the error text).
struct Answer {
  bool ok = false;
  std::string json;
};

// Answers one page call exactly once. Copies share one state: the first answer
// wins and later ones are dropped. May be used from any thread; the sink decides
// where the answer is delivered (the shell hops to the GTK main thread).
// A responder whose last copy is destroyed unanswered answers with an error, so
// a page call can never be left pending.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;
  Responder() = default;
  explicit Responder(Sink sink);

  // Resolves with `json_text`, which must be one valid JSON text.
  bool resolve(std::string json_text) const;
  // Rejects with the error text as a JSON string.
  bool reject(std::string_view error_text) const;
  // Rejects with any JSON value.
  bool reject_value(const json::Value& error) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Values shared by the whole application, kept by type (one value per type).
class AppState {
 public:
  template <class T>
  void manage(T value) {
    std::lock_guard lock(mutex_);
    values_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  // The value of type T, or null when none has been stored.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// Sends an event to the pages: `event` is the channel name ("plugin://mqtt"),
// `payload_json` one JSON text. May be called from any thread.
using EventSink = std::function<void(std::string event, std::string payload_json)>;

// Who made a page call, as the shell saw it.
struct CallContext {
  std::string window_label;   // "main"
  std::string webview_label;  // "main"
  std::string origin_url;     // the calling frame's full URL
  bool local = false;         // the frame is on the application's local content scheme
  bool top_frame = true;
  std::shared_ptr<AppState> state;
  EventSink emit;  // may be empty in tests
};

// One page call: the command name ("add_plate_command", or a plugin command key
// "plugin:mqtt|connect"), what it carried, its responder and its context.
struct InvokeRequest {
  std::string command;
  json::Payload payload;
  Responder responder;
  CallContext context;
};

// Who owns a page call. Every receiver (a plugin, a built-in set, the shell's
// invoke handler, the command router) takes the InvokeRequest by value and
// returns an Unclaimed:
// - the request itself, untouched and unanswered, when the receiver has no
//   command of that name; the caller then answers it as not found;
// - nothing (kTaken) when the receiver took the call; it answers it exactly
//   once through its responder, at once or later from any thread.
// A receiver that throws has taken the call; the dispatcher that handed it on
// answers it with the failure (see shell::channel::dispatch).
using Unclaimed = std::optional<InvokeRequest>;
inline constexpr std::nullopt_t kTaken = std::nullopt;

// "Command NAME not found": the rejection of a call whose name no command has.
std::string command_not_found_text(std::string_view name);
// Rejects the call of `responder` with command_not_found_text(name).
void reject_command_not_found(const Responder& responder, std::string_view name);

// The permission gate: decides every page call before anything else sees it.
// Returns the refusal text (the page's call is rejected with it), or nothing when
// the call may go on. Called on the GTK main thread; must not block.
class Gate {
 public:
  virtual ~Gate() = default;
  virtual std::optional<std::string> refuse(const CallContext& context, std::string_view command) const = 0;
};

// A plugin offers commands under "plugin:NAME|COMMAND" and may inject page scripts.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Handles `command` (the part after "|"; it does not point into `request`),
  // by the ownership rule of Unclaimed: gives `request` back when the plugin
  // has no such command, kTaken when it has taken the call.
  virtual Unclaimed handle(std::string_view command, InvokeRequest request) = 0;
  // Scripts injected at document start into every page, after the page API.
  virtual std::vector<std::string> page_scripts() const { return {}; }
};

}  // namespace panelwright::ipc
