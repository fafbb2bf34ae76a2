#include "platform/shell/shell.hpp"

#include "platform/codec/base64.hpp"
#include "platform/dirs/dirs.hpp"
#include "platform/shell/sets/common.hpp"
#include "platform/shell/sets/sets.hpp"
#include "platform/text/utf8.hpp"

#include "bridge_js.hpp"
#include "page_api_js.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>

namespace panelwright::shell {

namespace {

constexpr const char* kBridgeWorld = "panelwright-bridge";
constexpr const char* kHandlerName = "__panelwright_ipc__";

template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

std::string random_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    auto n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string_view kInvalidEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// Memory that events may hold while they wait for the pages: everything emitted
// and not yet handed to a web view, over all windows.
constexpr std::size_t kMaxPendingEventBytes = std::size_t{64} << 20;
// What one event costs beside its two texts (its node and string headers).
constexpr std::size_t kEventOverhead = 96;
// Between the fields of a batch of events as the page receives it (U+001E).
constexpr char kEventSeparator = '\x1e';

struct PendingEvent {
  std::string name;
  std::string payload;  // one JSON text
  std::optional<std::string> target;  // a window label, or every window
};

std::size_t event_cost(const std::string& name, const std::string& payload) {
  return name.size() + payload.size() + kEventOverhead;
}

// Events on their way from any thread to the main thread. The first event
// after a drain schedules the next one, so every event that is ready when the
// main loop gets to it goes out in that one turn. Past kMaxPendingEventBytes a
// new event is dropped and counted; the count is reported on standard error,
// once, when events are taken again.
class EventQueue {
 public:
  explicit EventQueue(std::function<void()> schedule) : schedule_(std::move(schedule)) {}

  void push(PendingEvent event) {
    const auto cost = event_cost(event.name, event.payload);
    bool schedule = false;
    std::uint64_t dropped = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (held_ + cost > kMaxPendingEventBytes) {
        ++dropped_;
        return;
      }
      held_ += cost;
      dropped = std::exchange(dropped_, 0);
      events_.push_back(std::move(event));
      schedule = !std::exchange(scheduled_, true);
    }
    if (dropped) report_dropped(dropped);
    if (schedule) schedule_();
  }

  // Everything queued so far, in order; the next push schedules a new drain.
  std::deque<PendingEvent> take() {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    return std::exchange(events_, {});
  }

  // Events taken from the queue stay counted until they are handed to a web
  // view (release) or copied to more than one window (hold).
  void hold(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    held_ += bytes;
  }
  void release(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    held_ -= std::min(bytes, held_);
  }

  // Later pushes do nothing.
  void close() {
    std::uint64_t dropped = 0;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      events_.clear();
      dropped = std::exchange(dropped_, 0);
    }
    if (dropped) report_dropped(dropped);
  }

 private:
  static void report_dropped(std::uint64_t count) {
    std::fprintf(stderr, "%llu events were dropped: more than %zu MiB of events were waiting for the page\n",
                 static_cast<unsigned long long>(count), kMaxPendingEventBytes >> 20);
  }

  std::function<void()> schedule_;
  std::mutex mutex_;
  std::deque<PendingEvent> events_;
  std::size_t held_ = 0;
  std::uint64_t dropped_ = 0;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace

std::string local_url(std::string_view path) {
  std::string url(kLocalScheme);
  url += "://localhost/";
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  url += path;
  return url;
}

bool is_local_url(std::string_view url) {
  std::string prefix(kLocalScheme);
  prefix += "://localhost/";
  return url.starts_with(prefix) || url == prefix.substr(0, prefix.size() - 1);
}

std::string plugin_not_found(std::string_view set) { return "plugin " + std::string(set) + " not found"; }
std::string command_not_found(std::string_view command) { return ipc::command_not_found_text(command); }

std::string_view page_api_script() { return page_api_js; }

namespace {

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
  GtkWindow* gtk_window() const override { return window_ ? GTK_WINDOW(window_) : nullptr; }
  WebKitWebView* web_view() const override { return view_; }

  std::expected<void, std::string> build(WebKitWebContext* context);
  void deliver(std::uint64_t call, const ipc::Answer& answer);
  // Adds one event to the next batch for this web view; `cost` is what the
  // event queue counts for it.
  void queue_event(std::string name, std::string payload, std::size_t cost);
  // Hands the waiting events to the page in one call, unless a batch is still
  // being delivered; the next one follows when that has finished.
  void flush_events();
  void batch_delivered(std::uint64_t generation);
  bool listens(const std::string& name) const {
    auto it = listeners_.find(name);
    return it != listeners_.end() && !it->second.empty();
  }
  std::uint64_t serial() const { return serial_; }

  std::map<std::string, std::set<std::uint64_t>> listeners_;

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

  Core& core_;
  WindowDefinition def_;
  std::string label_;
  std::uint64_t serial_;
  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view_ = nullptr;  // owned by window_
  GPtr<WebKitUserContentManager> ucm_;
  std::vector<gulong> signals_;
  std::map<std::uint64_t, PendingReply> pending_;
  std::uint64_t next_call_ = 1;
  bool loaded_ = false;
  bool destroyed_ = false;
  std::vector<std::string> queued_;
  // Events for the next batch, in order: name, separator, payload, separator...
  std::string batch_;
  std::size_t batch_cost_ = 0;
  bool batch_in_flight_ = false;
  // Bumped when a new document commits: its listeners are new, and an answer
  // about a batch of the old document is no longer waited for.
  std::uint64_t batch_generation_ = 0;
};

class Core final : public App, public std::enable_shared_from_this<Core> {
 public:
  Core(Context context, std::vector<std::shared_ptr<ipc::Plugin>> plugins, InvokeHandler handler)
      : context_(std::move(context)), handler_(std::move(handler)), key_(random_key()) {
    for (auto& p : plugins) plugins_[p->name()] = p;
  }

  const Context& context() const override { return context_; }
  Window* window(std::string_view label) override {
    for (auto& [serial, w] : windows_)
      if (w->label() == label) return w.get();
    return nullptr;
  }
  std::shared_ptr<ipc::AppState> state() const override { return state_; }
  ipc::EventSink event_sink() const override {
    return [queue = events_](std::string event, std::string payload) {
      queue->push(PendingEvent{std::move(event), std::move(payload), std::nullopt});
    };
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return dirs::app_dir(dirs::Base::Data, context_.config.identifier, dirs::process_sources());
  }
  std::expected<std::filesystem::path, std::string> app_cache_dir() const override {
    return dirs::app_dir(dirs::Base::Cache, context_.config.identifier, dirs::process_sources());
  }
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (auto& [serial, w] : windows_) out.push_back(w->label());
    return out;
  }

  // Runs `fn` on the GTK main thread (at once when called there).
  static void post(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  std::expected<void, std::string> start();
  void window_destroyed(std::uint64_t serial);
  void deliver(std::uint64_t window, std::uint64_t call, ipc::Answer answer) {
    auto it = windows_.find(window);
    if (it != windows_.end()) it->second->deliver(call, answer);
  }
  // Runs the gate, then hands the call on; a call whose arguments could not be
  // read (`unreadable`, the text it is rejected with) goes no further than the gate.
  void dispatch(WindowImpl& window, ipc::InvokeRequest request, std::optional<std::string> unreadable = std::nullopt);
  // Queues an event for every window listening to `event`, or only for the
  // `target` windows.
  void emit(const std::string& event, const std::string& payload, const std::string* target);
  EventQueue& events() { return *events_; }
  void batch_delivered(std::uint64_t window, std::uint64_t generation) {
    auto it = windows_.find(window);
    if (it != windows_.end()) it->second->batch_delivered(generation);
  }
  // Ends event delivery: later events are dropped without a word.
  void close_events() { events_->close(); }

  const std::string& key() const { return key_; }
  std::string init_script(const WindowDefinition& def) const;
  std::vector<std::string_view> plugin_scripts() const {
    std::vector<std::string_view> out;
    for (auto& s : plugin_script_store_) out.push_back(s);
    return out;
  }

 private:
  static void serve_local(WebKitURISchemeRequest* request, gpointer self);
  void event_command(std::string_view command, ipc::InvokeRequest& request, WindowImpl& window);
  void app_command(std::string_view command, ipc::InvokeRequest& request);

  Context context_;
  InvokeHandler handler_;
  std::map<std::string, std::shared_ptr<ipc::Plugin>> plugins_;
  std::shared_ptr<ipc::AppState> state_ = std::make_shared<ipc::AppState>();
  std::string key_;
  GPtr<WebKitWebContext> web_context_;
  GPtr<WebKitWebContext> ephemeral_context_;
  std::vector<std::string> plugin_script_store_;
  std::uint64_t next_window_ = 1;
  std::uint64_t next_event_id_ = 1;
  // Set in start(): the drain needs a weak reference to this core.
  std::shared_ptr<EventQueue> events_;

  void drain_events();

 public:
  // Declared after the event queue, which the windows use until they are gone.
  std::map<std::uint64_t, std::unique_ptr<WindowImpl>> windows_;
};

// ---- the local content scheme ----

void Core::serve_local(WebKitURISchemeRequest* request, gpointer self) {
  auto* core = static_cast<Core*>(self);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  const auto& assets = core->context_.assets;
  const Asset* asset = assets.find(path);
  if (!asset) asset = assets.find(path + ".html");
  if (!asset) asset = assets.find(path + "/index.html");
  if (!asset) asset = assets.find("index.html");

  std::string body;
  int status = 200;
  std::string mime;
  if (asset) {
    body.assign(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
    mime = asset->mime_type;
  } else {
    body = "asset not found: " + path;
    status = 500;
    mime = "text/plain";
  }
  gsize size = body.size();
  GBytes* bytes = g_bytes_new(body.data(), size);
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status),
                                        status == 200 ? "OK" : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  if (!core->context_.config.security.headers.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : core->context_.config.security.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

std::string Core::init_script(const WindowDefinition& def) const {
  std::string s = "Object.defineProperty(window,'__PANELWRIGHT_METADATA__',{value:{invokeKey:";
  json::append_quoted(s, key_);
  s += ",windowLabel:";
  json::append_quoted(s, def.label);
  s += ",webviewLabel:";
  json::append_quoted(s, def.label);
  s += ",maxArgsDepth:";
  s += std::to_string(json::kMaxInputDepth);
  s += ",pageApiGlobal:";
  s += context_.config.page_api_global ? "true" : "false";
  s += "}});";
  if (context_.config.security.freeze_prototype) s += "Object.freeze(Object.prototype);";
  return s;
}

std::expected<void, std::string> Core::start() {
  if (!context_.authority) return std::unexpected("no permission gate was given");
  events_ = std::make_shared<EventQueue>([weak = weak_from_this()] {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          if (auto core = static_cast<std::weak_ptr<Core>*>(data)->lock()) core->drain_events();
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Core>(weak), [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
  });
  // The built-in sets; a registered plugin of the same name takes precedence.
  for (auto& set : sets::builtin_sets(*this)) plugins_.try_emplace(set->name(), set);
  for (auto& [name, plugin] : plugins_)
    for (auto& s : plugin->page_scripts()) plugin_script_store_.push_back(s);

  // WebKit keeps its own storage (local storage, IndexedDB, ...) in a private
  // folder of its own under the data folder, apart from the program's files.
  // Without usable folders the pages get storage for this run only, and the
  // database step reports the folder problem.
  GPtr<WebKitWebsiteDataManager> manager;
  auto data = app_data_dir();
  auto cache = app_cache_dir();
  if (data && cache) {
    const auto web = *data / kWebStorageFolder;
    if (!dirs::create_private_folder(web) && !dirs::create_private_folder(*cache))
      manager.reset(webkit_website_data_manager_new("base-data-directory", web.c_str(), "base-cache-directory",
                                                    cache->c_str(), nullptr));
  }
  if (!manager) manager.reset(webkit_website_data_manager_new_ephemeral());
  web_context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));

  auto prepare = [this](WebKitWebContext* ctx) {
    webkit_web_context_register_uri_scheme(ctx, std::string(kLocalScheme).c_str(), &Core::serve_local, this,
                                           nullptr);
    auto* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kLocalScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kLocalScheme).c_str());
  };
  prepare(web_context_.get());

  bool dark = false;
  for (const auto& def : context_.config.windows) dark = dark || def.theme == Theme::Dark;
  if (dark) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  for (const auto& def : context_.config.windows) {
    if (!def.create) continue;
    WebKitWebContext* ctx = web_context_.get();
    if (def.incognito) {
      if (!ephemeral_context_) {
        ephemeral_context_.reset(webkit_web_context_new_ephemeral());
        prepare(ephemeral_context_.get());
      }
      ctx = ephemeral_context_.get();
    }
    auto serial = next_window_++;
    auto window = std::make_unique<WindowImpl>(*this, def, serial);
    auto* raw = window.get();
    windows_[serial] = std::move(window);
    if (auto built = raw->build(ctx); !built) return built;
  }
  return {};
}

void Core::window_destroyed(std::uint64_t serial) {
  auto it = windows_.find(serial);
  if (it == windows_.end()) return;
  auto window = std::move(it->second);
  windows_.erase(it);
  window.reset();
  if (windows_.empty()) gtk_main_quit();
}

void Core::emit(const std::string& event, const std::string& payload, const std::string* target) {
  events_->push(PendingEvent{event, payload, target ? std::optional<std::string>(*target) : std::nullopt});
}

void Core::drain_events() {
  std::vector<WindowImpl*> to;
  for (auto& event : events_->take()) {
    const auto cost = event_cost(event.name, event.payload);
    to.clear();
    for (auto& [serial, w] : windows_) {
      if (event.target && w->label() != *event.target) continue;
      if (w->listens(event.name)) to.push_back(w.get());
    }
    if (to.empty()) {
      events_->release(cost);
      continue;
    }
    events_->hold(cost * (to.size() - 1));
    for (std::size_t i = 0; i + 1 < to.size(); ++i) to[i]->queue_event(event.name, event.payload, cost);
    to.back()->queue_event(std::move(event.name), std::move(event.payload), cost);
  }
  for (auto& [serial, w] : windows_) w->flush_events();
}

// ---- dispatch ----

void Core::dispatch(WindowImpl& window, ipc::InvokeRequest request, std::optional<std::string> unreadable) {
  if (auto refusal = context_.authority->refuse(request.context, request.command)) {
    request.responder.reject(*refusal);
    return;
  }
  if (unreadable) {
    request.responder.reject(*unreadable);
    return;
  }
  std::string_view name = request.command;
  try {
    if (name.starts_with("plugin:")) {
      auto rest = name.substr(7);
      auto bar = rest.find('|');
      auto set = rest.substr(0, bar);
      std::string_view command;
      if (bar != std::string_view::npos) {
        command = rest.substr(bar + 1);
        command = command.substr(0, command.find('|'));
      }
      if (set == "event") return event_command(command, request, window);
      if (set == "app") return app_command(command, request);
      auto it = plugins_.find(std::string(set));
      if (it == plugins_.end()) {
        request.responder.reject(plugin_not_found(set));
        return;
      }
      std::string owned(command);
      auto responder = request.responder;
      if (!it->second->handle(owned, request)) responder.reject(command_not_found(owned));
      return;
    }
    auto responder = request.responder;
    std::string owned(name);
    if (!handler_ || !handler_(std::move(request))) responder.reject(command_not_found(owned));
  } catch (const std::exception& e) {
    request.responder.reject(std::string("the command failed: ") + e.what());
  } catch (...) {
    request.responder.reject("the command failed");
  }
}

void Core::app_command(std::string_view command, ipc::InvokeRequest& request) {
  if (command == "identifier") {
    request.responder.resolve(json::quoted(context_.config.identifier));
  } else if (command == "name") {
    request.responder.resolve(json::quoted(context_.package.name));
  } else if (command == "version") {
    request.responder.resolve(json::quoted(context_.package.version.text()));
  } else if (auto set = plugins_.find("app"); set != plugins_.end()) {
    std::string owned(command);
    auto responder = request.responder;
    if (!set->second->handle(owned, request)) responder.reject(command_not_found(owned));
  } else {
    request.responder.reject(command_not_found(command));
  }
}

void Core::event_command(std::string_view command, ipc::InvokeRequest& request, WindowImpl& window) {
  sets::Args args(request, command);
  auto event = args.string("event");
  if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") {
    request.responder.reject(command_not_found(command));
    return;
  }
  if (!event) {
    request.responder.reject(event.error());
    return;
  }
  if (!valid_event_name(*event)) {
    request.responder.reject(args.error("event", kInvalidEventName));
    return;
  }
  if (command == "listen") {
    auto id = next_event_id_++;
    window.listeners_[*event].insert(id);
    request.responder.resolve(std::to_string(id));
    return;
  }
  if (command == "unlisten") {
    auto value = args.required("eventId");
    auto id = value ? json::as_unsigned(**value) : std::nullopt;
    if (!id) {
      request.responder.reject(value ? args.type_error("eventId", **value, "u32") : value.error());
      return;
    }
    auto set = window.listeners_.find(*event);
    if (set != window.listeners_.end()) set->second.erase(*id);
    request.responder.resolve("null");
    return;
  }
  json::Value payload;
  if (const auto* given = args.find("payload")) payload = *given;
  auto text = json::write(payload);
  if (!text) {
    request.responder.reject(text.error());
    return;
  }
  std::optional<std::string> target;
  if (command == "emit_to") {
    // A window label, {"kind": ..., "label": "..."}, or {"kind": "Any"} for every window.
    const auto* given = args.find("target");
    auto member = [given](const char* key) -> std::optional<std::string> {
      if (!given || !given->is_object()) return std::nullopt;
      auto it = given->find(key);
      if (it == given->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    if (given && given->is_string()) {
      target = given->get<std::string>();
    } else if (auto label = member("label")) {
      target = std::move(*label);
    } else if (member("kind") != "Any") {
      request.responder.reject(args.error("target", "expected a window label or {kind, label}"));
      return;
    }
  }
  request.responder.resolve("null");
  emit(*event, *text, target ? &*target : nullptr);
}

// ---- windows ----

WindowImpl::WindowImpl(Core& core, const WindowDefinition& def, std::uint64_t serial)
    : core_(core), def_(def), label_(def.label), serial_(serial) {}

WindowImpl::~WindowImpl() {
  core_.events().release(batch_cost_);
  for (auto& [id, p] : pending_) {
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.context);
  }
  pending_.clear();
  if (ucm_) {
    for (auto id : signals_) g_signal_handler_disconnect(ucm_.get(), id);
  }
  if (window_ && !destroyed_) {
    destroyed_ = true;
    GtkWidget* w = window_;
    window_ = nullptr;
    gtk_widget_destroy(w);
  }
}

std::expected<void, std::string> WindowImpl::build(WebKitWebContext* context) {
  ucm_.reset(webkit_user_content_manager_new());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm_.get(), kHandlerName, kBridgeWorld))
    return std::unexpected("the invoke channel could not be registered");
  signals_.push_back(g_signal_connect(ucm_.get(), (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                                      G_CALLBACK(&WindowImpl::on_message), this));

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

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       ucm_.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, def_.devtools.value_or(false));
  webkit_settings_set_enable_javascript(settings, !def_.javascript_disabled);
  if (def_.user_agent) webkit_settings_set_user_agent(settings, def_.user_agent->c_str());
  if (def_.background_color || def_.transparent) {
    GdkRGBA rgba{0, 0, 0, 0};
    if (def_.background_color && !def_.transparent) {
      rgba = {def_.background_color->r / 255.0, def_.background_color->g / 255.0, def_.background_color->b / 255.0,
              def_.background_color->a / 255.0};
    }
    webkit_web_view_set_background_color(view_, &rgba);
  }
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WindowImpl::on_load_changed), this);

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
  if (def_.x && def_.y) gtk_window_move(win, static_cast<int>(*def_.x), static_cast<int>(*def_.y));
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
  if (def_.parent) {
    if (auto* parent = dynamic_cast<WindowImpl*>(core_.window(*def_.parent)); parent && parent->window_)
      gtk_window_set_transient_for(win, GTK_WINDOW(parent->window_));
  }
  if (const auto& icon = core_.context().default_window_icon;
      icon && icon->rgba.size() >= static_cast<std::size_t>(icon->width) * icon->height * 4) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                 static_cast<int>(icon->width * 4), nullptr, nullptr);
    gtk_window_set_icon(win, pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(&WindowImpl::on_destroy), this);

  std::string url = def_.url.kind == WindowUrl::Kind::App ? local_url(def_.url.value) : def_.url.value;
  webkit_web_view_load_uri(view_, url.c_str());
  if (def_.maximized) gtk_window_maximize(win);
  if (def_.fullscreen) gtk_window_fullscreen(win);
  if (def_.visible) gtk_widget_show_all(window_);
  return {};
}

void WindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  if (w->destroyed_) return;
  w->destroyed_ = true;
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->core_.window_destroyed(w->serial_);
}

void WindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<WindowImpl*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document has no listeners yet; events waiting for the old one go.
    w->listeners_.clear();
    std::string().swap(w->batch_);
    w->core_.events().release(std::exchange(w->batch_cost_, 0));
    w->batch_in_flight_ = false;
    ++w->batch_generation_;
  }
  if (event != WEBKIT_LOAD_FINISHED || w->loaded_) return;
  w->loaded_ = true;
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
        GString_ text(jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0));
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

void WindowImpl::queue_event(std::string name, std::string payload, std::size_t cost) {
  // The batch is one UTF-8 text with kEventSeparator between its fields. A
  // JSON text never holds that character (a string must escape it), nor does
  // an event name, and the page could read neither a payload that holds it
  // nor one that is not UTF-8.
  if (name.find(kEventSeparator) != std::string::npos || payload.find(kEventSeparator) != std::string::npos ||
      !text::is_valid_utf8(name) || !text::is_valid_utf8(payload)) {
    core_.events().release(cost);
    return;
  }
  if (!batch_.empty()) batch_ += kEventSeparator;
  batch_ += name;
  batch_ += kEventSeparator;
  batch_ += payload;
  batch_cost_ += cost;
}

namespace {

// Names the web view and batch that a delivery callback is about.
struct BatchToken {
  std::weak_ptr<Core> core;
  std::uint64_t window;
  std::uint64_t generation;
};

}  // namespace

void WindowImpl::flush_events() {
  if (batch_in_flight_ || batch_.empty() || !view_) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "b", g_variant_new_take_string(g_strndup(batch_.data(), batch_.size())));
  GVariant* args = g_variant_dict_end(&dict);
  std::string().swap(batch_);
  core_.events().release(std::exchange(batch_cost_, 0));
  batch_in_flight_ = true;
  static const char* body = "const i = window.__PANELWRIGHT_INTERNALS__; if (i) i.events(b);";
  webkit_web_view_call_async_javascript_function(
      view_, body, -1, args, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<BatchToken> token(static_cast<BatchToken*>(data));
        GError* error = nullptr;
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
  static_cast<WindowImpl*>(self)->handle_message(value, reply);
  return TRUE;
}

namespace {

// One page call as the bridge posts it: "T" (the top-frame flag, "1" or "0"),
// the frame's URL, then "\n" and the page API's text: the invoke key, "\n",
// the command name as a JSON string, "\n", then "a" and the arguments' JSON
// text, "b" and the call's bytes in base64, or "d" alone when the page API
// found the arguments nested deeper than json::kMaxInputDepth.
struct Message {
  bool top = false;
  std::string_view url;
  std::string_view key;
  std::string_view command;  // JSON text
  std::string_view body;
};

std::optional<Message> split_message(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  Message m;
  m.top = text[0] == '1';
  std::string_view* fields[] = {&m.url, &m.key, &m.command};
  std::size_t at = 1;
  for (auto* field : fields) {
    auto cut = text.find('\n', at);
    if (cut == std::string_view::npos) return std::nullopt;
    *field = text.substr(at, cut - at);
    at = cut + 1;
  }
  m.body = text.substr(at);
  if (m.body.empty()) return std::nullopt;
  return m;
}

// Whether arrays and objects in `text` nest deeper than `limit` levels; the
// contents of strings do not count. Tells a too-deep call from a malformed one.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string too_deep_text(std::string_view command) {
  return "the arguments of command `" + std::string(command) + "` nest deeper than " +
         std::to_string(json::kMaxInputDepth) + " levels";
}

}  // namespace

void WindowImpl::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Anything malformed, or without this run's key, is dropped: the reply is
  // released unanswered and the bridge gives the page nothing back.
  if (!jsc_value_is_string(value)) return;
  std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(jsc_value_to_string_as_bytes(value), &g_bytes_unref);
  if (!bytes) return;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  auto message = split_message(std::string_view(data ? data : "", data ? size : 0));
  if (!message || !equal_constant_time(message->key, core_.key())) return;
  auto cmd = json::parse(message->command);
  if (!cmd || !cmd->is_string()) return;

  ipc::InvokeRequest request;
  request.command = std::move(cmd->get_ref<std::string&>());
  auto body = message->body.substr(1);
  std::optional<std::string> unreadable;
  if (message->body[0] == 'b') {
    auto decoded = codec::decode_base64(body);
    if (!decoded) return;
    request.payload = json::Bytes(decoded->begin(), decoded->end());
  } else if (message->body[0] == 'a') {
    if (auto args = json::parse(body, json::kMaxInputDepth)) {
      request.payload = std::move(*args);
    } else if (nests_deeper_than(body, json::kMaxInputDepth)) {
      unreadable = too_deep_text(request.command);
    } else {
      return;
    }
  } else if (message->body == "d") {
    unreadable = too_deep_text(request.command);
  } else {
    return;
  }
  request.context.window_label = label_;
  request.context.webview_label = label_;
  request.context.origin_url = std::string(message->url);
  request.context.local = is_local_url(request.context.origin_url);
  request.context.top_frame = message->top;
  request.context.state = core_.state();
  request.context.emit = core_.event_sink();

  auto id = next_call_++;
  pending_[id] = PendingReply{webkit_script_message_reply_ref(reply),
                              JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  std::weak_ptr<Core> weak = core_.shared_from_this();
  auto window = serial_;
  request.responder = ipc::Responder([weak, window, id](ipc::Answer answer) {
    Core::post([weak, window, id, answer = std::move(answer)] {
      if (auto core = weak.lock()) core->deliver(window, id, answer);
    });
  });
  core_.dispatch(*this, std::move(request), std::move(unreadable));
}

void WindowImpl::deliver(std::uint64_t call, const ipc::Answer& answer) {
  auto it = pending_.find(call);
  if (it == pending_.end()) return;
  auto p = it->second;
  pending_.erase(it);
  std::string text = (answer.ok ? "1" : "0") + answer.json;
  JSCValue* value = jsc_value_new_string(p.context, text.c_str());
  webkit_script_message_reply_return_value(p.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.context);
}

}  // namespace

Builder::Builder() = default;

Builder& Builder::plugin(std::shared_ptr<ipc::Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

std::expected<int, std::string> Builder::run(Context context) {
  // The window's class (WM_CLASS, and the Wayland application id) is the
  // identifier, so the desktop names the window by its desktop entry
  // com.panelwright.app.desktop and shows its icon.
  g_set_prgname(context.config.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("failed to initialise GTK: no display could be opened");
  // Set after initialisation, which derives a capitalised class from the name.
  gdk_set_program_class(context.config.identifier.c_str());
  auto core = std::make_shared<Core>(std::move(context), std::move(plugins_), std::move(handler_));
  if (auto started = core->start(); !started) {
    core->windows_.clear();
    return std::unexpected("Failed to setup app: " + started.error());
  }
  if (setup_) {
    auto done = setup_(*core);
    if (!done) {
      core->windows_.clear();
      return std::unexpected("Failed to setup app: error encountered during setup hook: " + done.error());
    }
  }
  if (!core->windows_.empty()) gtk_main();
  core->close_events();
  core->windows_.clear();
  return 0;
}

}  // namespace panelwright::shell
