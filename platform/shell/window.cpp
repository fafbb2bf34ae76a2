/*
 * Drives one GTK window with its WebKit view for the shell's Core: build sets up the content
 * manager, the user scripts, the view and the window, then loads the page. Page calls arrive
 * through on_message, become ipc::InvokeRequests passed to Core::dispatch, and keep their WebKit
 * reply in pending_ until Core::deliver routes the answer back by serial and call id. Events are
 * queued into batch_ and sent one batch at a time; batch_generation_ discards completions that
 * belong to a document that has since been replaced. Destruction goes through on_destroy, which
 * hands the object to Core::window_destroyed.
 */
#include "platform/shell/window.hpp"

#include "platform/shell/channel.hpp"
#include "platform/shell/core.hpp"

#include "bridge_js.hpp"

#include <memory>
#include <utility>

namespace panelwright::shell {

namespace {

// The same world name is used both for the bridge script and for registering the message handler,
// so the two must match.
constexpr const char* kBridgeWorld = "panelwright-bridge";
constexpr const char* kHandlerName = "__panelwright_ipc__";

// Names the web view and batch that a delivery callback is about.
struct BatchToken {
  std::weak_ptr<Core> core;
  std::uint64_t window;
  std::uint64_t generation;
};

}  // namespace

WindowImpl::WindowImpl(Core& core, const WindowDefinition& def, std::uint64_t serial)
    : core_(core), def_(def), label_(def.label), serial_(serial) {}

// Releases the references held for calls that were never answered; a later answer finds no entry.
// destroyed_ is set and destroy_signal_ disconnected before gtk_widget_destroy, so on_destroy
// cannot call back into Core::window_destroyed for an object already being destroyed.
WindowImpl::~WindowImpl() {
  for (auto& [id, p] : pending_) {
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.context);
  }
  pending_.clear();
  message_signal_.disconnect();
  if (window_ && !destroyed_) {
    destroyed_ = true;
    load_signal_.disconnect();
    destroy_signal_.disconnect();
    GtkWidget* w = window_;
    window_ = nullptr;
    view_ = nullptr;
    gtk_widget_destroy(w);
  }
}

GtkWindow* WindowImpl::gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }

// Every script is injected at document start in all frames, in this order: the bridge in its own
// world, the metadata script, the context's page scripts, then the plugins' scripts. The
// std::string copy gives WebKit a NUL-terminated text, which a string_view need not be.
void WindowImpl::add_scripts() {
  auto add_script = [this](std::string_view source, const char* world) {
    std::string text(source);
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_.get(), script);
    webkit_user_script_unref(script);
  };
  add_script(bridge_js, kBridgeWorld);
  add_script(core_.init_script(def_), nullptr);
  for (auto s : core_.context().page_scripts) add_script(s, nullptr);
  for (auto s : core_.plugin_scripts()) add_script(s, nullptr);
}

// The content manager is set up before the view is created, because the view takes it as a
// construction property. A failed registration returns before any widget exists.
std::expected<void, std::string> WindowImpl::build(WebKitWebContext* context) {
  ucm_.reset(webkit_user_content_manager_new());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm_.get(), kHandlerName, kBridgeWorld))
    return std::unexpected("the invoke channel could not be registered");
  message_signal_ = SignalConnection(
      ucm_.get(),
      g_signal_connect(ucm_.get(), (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                       G_CALLBACK(&WindowImpl::on_message), this));
  add_scripts();

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm_.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, def_.devtools.value_or(false));
  webkit_settings_set_enable_javascript(settings, !def_.javascript_disabled);
  if (def_.user_agent) webkit_settings_set_user_agent(settings, def_.user_agent->c_str());
  // transparent overrides background_color and gives fully transparent black. The colour
  // (255,128,0,255) becomes (1.0, about 0.502, 0.0, 1.0).
  if (def_.background_color || def_.transparent) {
    GdkRGBA rgba{0, 0, 0, 0};
    if (def_.background_color && !def_.transparent) {
      rgba = {def_.background_color->r / 255.0, def_.background_color->g / 255.0, def_.background_color->b / 255.0,
              def_.background_color->a / 255.0};
    }
    webkit_web_view_set_background_color(view_, &rgba);
  }
  load_signal_ =
      SignalConnection(view_, g_signal_connect(view_, "load-changed", G_CALLBACK(&WindowImpl::on_load_changed), this));

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, def_.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(def_.width), static_cast<int>(def_.height));
  gtk_window_set_resizable(win, def_.resizable);
  gtk_window_set_decorated(win, def_.decorations);
  gtk_window_set_deletable(win, def_.closable);
  gtk_window_set_skip_taskbar_hint(win, def_.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, def_.skip_taskbar);
  gtk_window_set_keep_above(win, def_.always_on_top);
  gtk_window_set_keep_below(win, def_.always_on_bottom);
  gtk_window_set_focus_on_map(win, def_.focus);
  if (def_.visible_on_all_workspaces) gtk_window_stick(win);
  if (def_.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  // The window is moved only when both coordinates are given.
  if (def_.x && def_.y) gtk_window_move(win, static_cast<int>(*def_.x), static_cast<int>(*def_.y));
  // A missing minimum becomes 0 and a missing maximum becomes G_MAXSHORT (32767), so giving only
  // max_width still caps the height at 32767.
  if (def_.min_width || def_.min_height || def_.max_width || def_.max_height) {
    GdkGeometry geometry{};
    int hints = 0;
    if (def_.min_width || def_.min_height) {
      geometry.min_width = static_cast<int>(def_.min_width.value_or(0));
      geometry.min_height = static_cast<int>(def_.min_height.value_or(0));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (def_.max_width || def_.max_height) {
      geometry.max_width = static_cast<int>(def_.max_width.value_or(G_MAXSHORT));
      geometry.max_height = static_cast<int>(def_.max_height.value_or(G_MAXSHORT));
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  if (def_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  // A parent label that is unknown, or whose window is not yet created, is ignored.
  if (def_.parent) {
    if (auto* parent = core_.window(*def_.parent); parent && parent->gtk_window())
      gtk_window_set_transient_for(win, parent->gtk_window());
  }
  // The icon is used only when the buffer holds width*height*4 bytes, so a 32x32 icon needs at
  // least 4096. The pixbuf reads the bytes in place, with a row stride of width*4.
  if (const auto& icon = core_.context().default_window_icon;
      icon && icon->rgba.size() >= static_cast<std::size_t>(icon->width) * icon->height * 4) {
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                 static_cast<int>(icon->height), static_cast<int>(icon->width * 4), nullptr, nullptr);
    gtk_window_set_icon(win, pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  destroy_signal_ =
      SignalConnection(window_, g_signal_connect(window_, "destroy", G_CALLBACK(&WindowImpl::on_destroy), this));

  // App URLs go through local_url; any other kind is loaded as given.
  std::string url = def_.url.kind == WindowUrl::Kind::App ? local_url(def_.url.value) : def_.url.value;
  webkit_web_view_load_uri(view_, url.c_str());
  if (def_.maximized) gtk_window_maximize(win);
  if (def_.fullscreen) gtk_window_fullscreen(win);
  if (def_.visible) gtk_widget_show_all(window_);
  return {};
}

// Clearing window_ and view_ makes later Window calls report the destruction. The final call
// destroys w, so nothing after it may touch w.
void WindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  if (w->destroyed_) return;
  w->destroyed_ = true;
  // Both are still alive while the window's destroy signal runs.
  w->load_signal_.disconnect();
  w->destroy_signal_.disconnect();
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->core_.window_destroyed(w->serial_);  // destroys w
}

// Bumping the generation makes batch_delivered ignore the completion of a batch already sent.
// Clearing the in-flight flag lets the next flush send at once.
void WindowImpl::forget_batch() {
  batch_.clear();
  batch_in_flight_ = false;
  ++batch_generation_;
}

void WindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document has no listeners yet; events waiting for the old one go.
    w->listeners_.clear();
    w->forget_batch();
  }
  // loaded_ stays true after later navigations, so from then on eval runs scripts at once.
  if (event != WEBKIT_LOAD_FINISHED || w->loaded_) return;
  w->loaded_ = true;
  // queued_ is moved out before running, so the member is empty afterwards.
  auto queued = std::move(w->queued_);
  for (auto& s : queued) w->run_script(s);
}

std::string WindowImpl::title() const {
  if (!window_) return {};
  const char* t = gtk_window_get_title(GTK_WINDOW(window_));
  return t ? t : "";
}

std::expected<void, std::string> WindowImpl::set_title(std::string_view title) {
  if (!window_) return std::unexpected("the window " + label_ + " is being destroyed");
  gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
  return {};
}

void WindowImpl::run_script(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Before the first load finishes, the script is copied into queued_, which on_load_changed runs in
// order.
std::expected<void, std::string> WindowImpl::eval(std::string_view script) {
  if (!view_) return std::unexpected("the web view of " + label_ + " is being destroyed");
  if (loaded_) {
    run_script(std::string(script));
  } else {
    queued_.emplace_back(script);
  }
  return {};
}

void WindowImpl::eval_with_result(std::string_view script,
                                  std::function<void(std::expected<std::string, std::string>)> done) {
  if (!view_) {
    done(std::unexpected("the web view of " + label_ + " is being destroyed"));
    return;
  }
  // The callback is moved to the heap and freed by the unique_ptr in the completion. A body of
  // return 1+1 yields "2"; a body that returns nothing yields undefined, which is reported as
  // "null".
  auto* heap = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
  std::string body(script);
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> cb(
            static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string message = error ? error->message : "the script failed";
          if (error) g_error_free(error);
          (*cb)(std::unexpected(message));
          return;
        }
        GChars text(jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0));
        g_object_unref(value);
        (*cb)(std::string(text ? text.get() : "null"));
      },
      heap);
}

std::pair<int, int> WindowImpl::inner_size() const {
  if (!window_) return {0, 0};
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return {w, h};
}

void WindowImpl::close() {
  if (window_) gtk_window_close(GTK_WINDOW(window_));
}

// Removing the last id leaves an empty set, which listens() treats as not listening.
void WindowImpl::remove_listener(const std::string& event, std::uint64_t id) {
  auto set = listeners_.find(event);
  if (set != listeners_.end()) set->second.erase(id);
}

bool WindowImpl::listens(const std::string& event) const {
  auto it = listeners_.find(event);
  return it != listeners_.end() && !it->second.empty();
}

void WindowImpl::queue_event(const std::string& name, const std::string& payload, channel::EventCharge charge) {
  batch_.add(name, payload, std::move(charge));
}

void WindowImpl::flush_events() {
  // Only one batch is in flight per window. Events queued in the meantime wait for
  // batch_delivered, which clears the flag and flushes again.
  if (batch_in_flight_ || batch_.empty() || !view_) return;
  const auto batch = batch_.take();
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "b", g_variant_new_take_string(g_strndup(batch.data(), batch.size())));
  GVariant* args = g_variant_dict_end(&dict);
  batch_in_flight_ = true;
  // When the page has no __PANELWRIGHT_INTERNALS__, the batch is discarded without error.
  static const char* body = "const i = window.__PANELWRIGHT_INTERNALS__; if (i) i.events(b);";
  webkit_web_view_call_async_javascript_function(
      view_, body, -1, args, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<BatchToken> token(static_cast<BatchToken*>(data));
        GError* error = nullptr;
        // Script errors are ignored, and batch_delivered still runs, so a failed batch does not
        // stop later batches.
        if (JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error))
          g_object_unref(value);
        if (error) g_error_free(error);
        if (auto core = token->core.lock()) core->batch_delivered(token->window, token->generation);
      },
      new BatchToken{core_.weak_from_this(), serial_, batch_generation_});
}

void WindowImpl::batch_delivered(std::uint64_t generation) {
  if (generation != batch_generation_) return;
  batch_in_flight_ = false;
  flush_events();
}

gboolean WindowImpl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
  // TRUE is returned for every message, including the calls that handle_message drops.
  static_cast<WindowImpl*>(self)->handle_message(value, reply);
  return TRUE;
}

void WindowImpl::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Anything malformed, or without this run's key, is dropped: the reply is
  // released unanswered and the bridge gives the page nothing back.
  if (!jsc_value_is_string(value)) return;
  // The bytes form keeps the whole string even if it contains NUL characters. Null data from an
  // empty string becomes an empty view.
  std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(jsc_value_to_string_as_bytes(value), &g_bytes_unref);
  if (!bytes) return;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  auto call = channel::read_call(std::string_view(data ? data : "", data ? size : 0), core_.key());
  if (!call) return;

  ipc::InvokeRequest request;
  request.command = std::move(call->command);
  request.payload = std::move(call->payload);
  request.context.window_label = label_;
  request.context.webview_label = label_;
  request.context.origin_url = std::move(call->url);
  request.context.local = is_local_url(request.context.origin_url);
  request.context.top_frame = call->top_frame;
  request.context.state = core_.state();
  request.context.emit = core_.event_sink();

  auto id = next_call_++;
  // The reply and its JavaScript context are referenced so that deliver can build the answer
  // string in that context later.
  pending_[id] =
      PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  std::weak_ptr<Core> weak = core_.shared_from_this();
  auto window = serial_;
  // The responder may run on any thread. It only posts to the main thread, and it captures a weak
  // Core plus the window serial and call id, so an answer after the Core or the window is gone
  // does nothing.
  request.responder = ipc::Responder([weak, window, id](ipc::Answer answer) {
    Core::post([weak, window, id, answer = std::move(answer)] {
      if (auto core = weak.lock()) core->deliver(window, id, answer);
    });
  });
  core_.dispatch(std::move(request), std::move(call->unreadable));
}

void WindowImpl::deliver(std::uint64_t call, const ipc::Answer& answer) {
  auto it = pending_.find(call);
  if (it == pending_.end()) return;
  // The entry is copied and erased before replying, so a second answer for the same call finds
  // nothing.
  auto p = it->second;
  pending_.erase(it);
  std::string text = channel::answer_text(answer);
  JSCValue* value = jsc_value_new_string(p.context, text.c_str());
  webkit_script_message_reply_return_value(p.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.context);
}

}  // namespace panelwright::shell
