#pragma once
// The running application behind `App`: its windows, sets and state, the
// invoke key, the permission gate in front of every call, and the event queue.
// Internal to the shell; main thread only unless stated.

#include "platform/shell/channel.hpp"
#include "platform/shell/gobject_ptr.hpp"
#include "platform/shell/sets/event.hpp"
#include "platform/shell/shell.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace panelwright::shell {

class WindowImpl;

class Core final : public App, public sets::EventHub, public std::enable_shared_from_this<Core> {
 public:
  Core(Context context, std::vector<std::shared_ptr<ipc::Plugin>> plugins, InvokeHandler handler);
  ~Core() override;

  const Context& context() const override { return context_; }
  Window* window(std::string_view label) override;
  std::shared_ptr<ipc::AppState> state() const override { return state_; }
  // Any thread.
  ipc::EventSink event_sink() const override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::expected<std::filesystem::path, std::string> app_cache_dir() const override;
  std::vector<std::string> window_labels() const override;

  std::uint64_t listen(std::string_view window, const std::string& event) override;
  void unlisten(std::string_view window, const std::string& event, std::uint64_t id) override;
  // Queues an event for every window listening to `event`, or only for the
  // `target` windows.
  void emit(const std::string& event, const std::string& payload, const std::string* target) override;

  // Runs `fn` on the GTK main thread (at once when called there). Any thread.
  static void post(std::function<void()> fn);

  // Builds the web contexts and every window whose definition has `create`.
  std::expected<void, std::string> start();
  bool has_windows() const { return !windows_.empty(); }
  // Ends event delivery and destroys the windows that are left.
  void shut_down();

  // Called by a window whose GTK window is going away; destroys it.
  void window_destroyed(std::uint64_t serial);
  // Hands an answer to call `call` of window `window`, if both still exist.
  void deliver(std::uint64_t window, std::uint64_t call, const ipc::Answer& answer);
  // The page of window `window` has run the batch of `generation`.
  void batch_delivered(std::uint64_t window, std::uint64_t generation);
  // The gate, then the sets or the invoke handler; a call whose arguments
  // could not be read (`unreadable`, its rejection) goes no further than the gate.
  void dispatch(ipc::InvokeRequest request, std::optional<std::string> unreadable);

  const std::string& key() const { return key_; }
  // The first page script of every frame: the run's metadata for the page API.
  std::string init_script(const WindowDefinition& def) const;
  std::vector<std::string_view> plugin_scripts() const;

 private:
  WindowImpl* window_impl(std::string_view label);
  // Hands every queued event to the windows that listen, then to their pages.
  void drain_events();

  Context context_;
  InvokeHandler handler_;
  std::map<std::string, std::shared_ptr<ipc::Plugin>, std::less<>> plugins_;
  std::shared_ptr<ipc::AppState> state_ = std::make_shared<ipc::AppState>();
  std::string key_;
  GPtr<WebKitWebContext> web_context_;
  GPtr<WebKitWebContext> ephemeral_context_;
  std::vector<std::string> plugin_script_store_;
  std::uint64_t next_window_ = 1;
  std::uint64_t next_event_id_ = 1;
  // Set in start(): the drain needs a weak reference to this core.
  std::shared_ptr<channel::EventQueue> events_;
  std::map<std::uint64_t, std::unique_ptr<WindowImpl>> windows_;
};

}  // namespace panelwright::shell
