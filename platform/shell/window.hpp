#pragma once
// One window with its web view on GTK and WebKitGTK: its building from the
// definition, the page scripts and the invoke channel's message handler in the
// bridge's isolated world, answers to the page's calls, and batches of events
// to its page. Internal to the shell; main thread only.

#include "platform/ipc/ipc.hpp"
#include "platform/shell/channel.hpp"
#include "platform/shell/gobject_ptr.hpp"
#include "platform/shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace panelwright::shell {

class Core;

class WindowImpl final : public Window {
 public:
  WindowImpl(Core& core, const WindowDefinition& def, std::uint64_t serial);
  ~WindowImpl() override;

  const std::string& label() const override { return label_; }
  std::string title() const override;
  std::expected<void, std::string> set_title(std::string_view title) override;
  std::expected<void, std::string> eval(std::string_view script) override;
  void eval_with_result(std::string_view script,
                        std::function<void(std::expected<std::string, std::string>)> done) override;
  std::pair<int, int> inner_size() const override;
  void close() override;
  const WindowDefinition& definition() const override { return def_; }
  GtkWindow* gtk_window() const override;
  WebKitWebView* web_view() const override { return view_; }

  // Builds the GTK window and its web view on `context` and starts loading
  // the window's address.
  std::expected<void, std::string> build(WebKitWebContext* context);
  // Answers the page's call `call` (nothing when it was answered already).
  void deliver(std::uint64_t call, const ipc::Answer& answer);

  // The page's listeners by event name; a new document starts with none.
  void add_listener(const std::string& event, std::uint64_t id) { listeners_[event].insert(id); }
  void remove_listener(const std::string& event, std::uint64_t id);
  bool listens(const std::string& event) const;

  // Adds one event to the next batch for this web view; `charge` is what it
  // holds of the event memory until the batch goes to the page.
  void queue_event(const std::string& name, const std::string& payload, channel::EventCharge charge);
  // Hands the waiting events to the page in one call, unless a batch is still
  // being delivered; the next one follows when that has finished.
  void flush_events();
  void batch_delivered(std::uint64_t generation);

 private:
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void run_script(const std::string& script);
  void add_scripts();
  void apply_definition();
  // Drops the batch waiting for the page; a batch of the old generation that
  // the page still runs is no longer waited for.
  void forget_batch();

  Core& core_;
  WindowDefinition def_;
  std::string label_;
  std::uint64_t serial_;
  GtkWidget* window_ = nullptr;    // owned by GTK's toplevel list until destroyed
  WebKitWebView* view_ = nullptr;  // owned by window_
  GPtr<WebKitUserContentManager> ucm_;
  // Declared after what they are connected to, so they go first.
  SignalConnection message_signal_;
  SignalConnection load_signal_;
  SignalConnection destroy_signal_;
  std::map<std::uint64_t, PendingReply> pending_;
  std::uint64_t next_call_ = 1;
  bool loaded_ = false;
  bool destroyed_ = false;
  std::vector<std::string> queued_;
  std::map<std::string, std::set<std::uint64_t>> listeners_;
  // Events for the next batch.
  channel::EventBatch batch_;
  bool batch_in_flight_ = false;
  // Bumped when a new document commits: its listeners are new, and an answer
  // about a batch of the old document is no longer waited for.
  std::uint64_t batch_generation_ = 0;
};

}  // namespace panelwright::shell
