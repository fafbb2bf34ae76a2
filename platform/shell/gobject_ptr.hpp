#pragma once
// Owners for GLib and GObject handles used inside the shell.

#include <glib-object.h>

#include <functional>
#include <memory>
#include <utility>

namespace panelwright::shell {

template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
// Holds one reference to a GObject.
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
// Holds memory that g_free releases.
using GChars = std::unique_ptr<char, GFreeDeleter>;

// One signal handler, disconnected when dropped or when `disconnect` is
// called. The instance must still be alive then; a handler on an instance that
// is about to go away is disconnected first.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {}
  SignalConnection(SignalConnection&& o) noexcept : instance_(o.instance_), id_(o.id_) { o.instance_ = nullptr; }
  SignalConnection& operator=(SignalConnection&& o) noexcept {
    if (this != &o) {
      disconnect();
      instance_ = o.instance_;
      id_ = o.id_;
      o.instance_ = nullptr;
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() { disconnect(); }

  void disconnect() {
    if (instance_ && id_) g_signal_handler_disconnect(instance_, id_);
    instance_ = nullptr;
  }

 private:
  gpointer instance_ = nullptr;
  gulong id_ = 0;
};

// One call made by the GTK main loop when it is idle. Dropping the owner, or
// `cancel`, removes a call that has not run yet, so no call runs after its
// owner is gone. GTK main thread only; the owner stays in place (it is neither
// copied nor moved).
class IdleCall {
 public:
  IdleCall() = default;
  IdleCall(const IdleCall&) = delete;
  IdleCall& operator=(const IdleCall&) = delete;
  ~IdleCall() { cancel(); }

  // Schedules `run` at `priority`. While a call is pending, that call stays and
  // `run` is dropped: calls scheduled before the loop gets to them run once.
  void schedule(std::function<void()> run, gint priority = G_PRIORITY_DEFAULT_IDLE) {
    if (id_) return;
    run_ = std::move(run);
    id_ = g_idle_add_full(priority, &IdleCall::fire, this, nullptr);
  }
  void cancel() {
    if (id_) g_source_remove(id_);
    id_ = 0;
    run_ = nullptr;
  }

 private:
  static gboolean fire(gpointer self) {
    auto* call = static_cast<IdleCall*>(self);
    call->id_ = 0;  // the source ends as this returns
    auto run = std::exchange(call->run_, nullptr);
    run();  // may drop the owner: nothing of it is touched after
    return G_SOURCE_REMOVE;
  }

  guint id_ = 0;
  std::function<void()> run_;
};

}  // namespace panelwright::shell
