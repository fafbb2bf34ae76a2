#pragma once
// The web-view application shell on GTK 3 and WebKitGTK 4.1.
//
// A `Builder` collects the plugins, the set-up hook and the invoke handler, then
// `run` starts GTK, creates every window whose definition has `create`, calls
// the set-up hook once (before the event loop delivers anything) and runs the
// loop until the last window is closed.
//
// Every page call travels through the invoke channel: the page API (page world)
// hands the call to a bridge script in an isolated script world, which adds the
// frame's real address and whether it is the top frame, and posts it to a
// script message handler that page scripts cannot reach. On the GTK main
// thread the shell then:
//   1. drops, without an answer, a call that does not carry this run's invoke key;
//   2. asks the gate; a refusal rejects the call with its text;
//   3. "plugin:SET|COMMAND" goes to the plugin or built-in set SET ("plugin SET
//      not found", "Command COMMAND not found" otherwise);
//   4. any other name goes to the invoke handler; when it does not handle the
//      call: "Command NAME not found".
// A set or handler that throws has taken the call: it is rejected with "the
// command failed: " and the exception's text ("the command failed" for an
// exception that is not a std::exception).
// Answers may be given from any thread; they are delivered on the main thread,
// and an answer for a window that has gone away is dropped.
//
// Threads: everything here is called on the GTK main thread unless stated.

#include "platform/ipc/ipc.hpp"
#include "platform/shell/config.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace panelwright::shell {

// The scheme of the application's own content: NAME://localhost/PATH.
inline constexpr std::string_view kLocalScheme = "panelwright";
// The folder of the data folder in which WebKit keeps the pages' storage.
inline constexpr std::string_view kWebStorageFolder = "webkit";
// The address of a page of the application's own content.
std::string local_url(std::string_view path);
// Whether `url` belongs to the application's own content.
bool is_local_url(std::string_view url);

// The refusal texts of the dispatch steps.
std::string plugin_not_found(std::string_view set);
std::string command_not_found(std::string_view command);

class App;

// One window with its web view.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::string title() const = 0;
  // Fails only when the window is being destroyed.
  virtual std::expected<void, std::string> set_title(std::string_view title) = 0;
  // Hands `script` to the web view to run in the page world of its top frame,
  // without waiting for it. Scripts handed over before the first page has
  // loaded run, in order, once it has.
  virtual std::expected<void, std::string> eval(std::string_view script) = 0;
  // Runs `script` (a function body; `return` gives the result) in the page
  // world of the top frame and calls `done` on the main thread with the
  // result as JSON text, or with the error.
  virtual void eval_with_result(std::string_view script,
                                std::function<void(std::expected<std::string, std::string>)> done) = 0;
  // The inner size in logical pixels.
  virtual std::pair<int, int> inner_size() const = 0;
  virtual void close() = 0;
  // The window's definition, its GTK window and its web view (both owned by
  // the shell; null once the window is being destroyed). For the built-in sets.
  virtual const WindowDefinition& definition() const = 0;
  virtual GtkWindow* gtk_window() const { return nullptr; }
  virtual WebKitWebView* web_view() const { return nullptr; }
};

// The running application, as the set-up hook and the plugins see it.
class App {
 public:
  virtual ~App() = default;
  virtual const Context& context() const = 0;
  // The window with that label, or null.
  virtual Window* window(std::string_view label) = 0;
  virtual std::shared_ptr<ipc::AppState> state() const = 0;
  // Sends events to every page that listens to the channel; may be called from
  // any thread and after the application has ended (then it does nothing).
  virtual ipc::EventSink event_sink() const = 0;
  // The user's data and cache folders (see platform/dirs), each joined with the
  // identifier. Fails when no home folder is known. WebKit's storage lives in
  // the folder kWebStorageFolder of the data folder.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> app_cache_dir() const = 0;
  // The labels of the open windows, in the order they were created.
  virtual std::vector<std::string> window_labels() const { return {}; }
};

// Called once when the application is ready, before the event loop delivers
// anything. An error stops start-up.
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
// Given every page call that the gate admitted and that is not a plugin
// command, by the ownership rule of ipc::Unclaimed: gives the request back
// when it does not know the command (the shell then rejects it as not found),
// ipc::kTaken when it has answered or will answer the call.
using InvokeHandler = std::function<ipc::Unclaimed(ipc::InvokeRequest)>;

class Builder {
 public:
  Builder();
  Builder& plugin(std::shared_ptr<ipc::Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);

  // Starts GTK and runs the application with `context` until its last window
  // has closed; gives exit status 0 then. Fails with the shell's error text when
  // there is no display, a window cannot be built, or the set-up hook fails
  // ("Failed to setup app: error encountered during setup hook: " + its text).
  // Call once per process, on the thread that will be the GTK main thread.
  std::expected<int, std::string> run(Context context);

 private:
  std::vector<std::shared_ptr<ipc::Plugin>> plugins_;
  SetupHook setup_;
  InvokeHandler handler_;
};

// The shell's own page API script (the first page script of a context).
std::string_view page_api_script();

}  // namespace panelwright::shell
