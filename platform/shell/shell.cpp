// The application behind `App` and the `Builder` that runs it: the web
// contexts, the windows' life, the gate in front of every call, and the way
// events go from the queue to the windows that listen.

#include "platform/shell/shell.hpp"

#include "platform/dirs/dirs.hpp"
#include "platform/shell/core.hpp"
#include "platform/shell/local_scheme.hpp"
#include "platform/shell/sets/sets.hpp"
#include "platform/shell/window.hpp"

#include "page_api_js.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace panelwright::shell {

// Returns a view of page_api_js without copying its text.
std::string_view page_api_script() { return page_api_js; }

// Plugins are keyed by their own name(), so when two share a name the later one in the vector
// replaces the earlier. The invoke key is drawn once per Core and later written into every page's
// metadata by init_script.
Core::Core(Context context, std::vector<std::shared_ptr<ipc::Plugin>> plugins, InvokeHandler handler)
    : context_(std::move(context)), handler_(std::move(handler)), key_(channel::random_key()) {
  for (auto& p : plugins) plugins_[p->name()] = p;
}

Core::~Core() = default;

Window* Core::window(std::string_view label) { return window_impl(label); }

// Scans windows_ in its iteration order and returns the first window whose label matches, or null
// when none does.
WindowImpl* Core::window_impl(std::string_view label) {
  for (auto& [serial, w] : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

// The lambda holds its own copy of the events_ shared_ptr, so a sink kept by a plugin still
// reaches the queue after the Core is gone. Events pushed here carry no target, so any listening
// window may receive them.
ipc::EventSink Core::event_sink() const {
  return [queue = events_](std::string event, std::string payload) {
    queue->push(channel::PendingEvent{std::move(event), std::move(payload), std::nullopt});
  };
}

std::expected<std::filesystem::path, std::string> Core::app_data_dir() const {
  return dirs::app_dir(dirs::Base::Data, context_.config.identifier, dirs::process_sources());
}

std::expected<std::filesystem::path, std::string> Core::app_cache_dir() const {
  return dirs::app_dir(dirs::Base::Cache, context_.config.identifier, dirs::process_sources());
}

std::vector<std::string> Core::window_labels() const {
  std::vector<std::string> out;
  for (auto& [serial, w] : windows_) out.push_back(w->label());
  return out;
}

// Views into plugin_script_store_, which start() fills once after the sets are registered.
std::vector<std::string_view> Core::plugin_scripts() const {
  std::vector<std::string_view> out;
  for (auto& s : plugin_script_store_) out.push_back(s);
  return out;
}

// GLib passes only a gpointer, so the function is moved to the heap. With a null context the
// default main context runs it: at once when the caller already owns that context, otherwise on a
// later loop iteration. G_SOURCE_REMOVE makes it run once, and the destroy notify deletes it
// afterwards. This is how answers given on other threads reach the main thread.
void Core::post(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Builds a script that defines window.__PANELWRIGHT_METADATA__ through defineProperty, so pages
// cannot reassign it. For label "main" the text holds windowLabel:"main",webviewLabel:"main". The
// prototype freeze is appended after the definition.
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
  // weak_from_this requires the Core to be owned by a shared_ptr, as Builder::run does. The idle
  // source holds only a heap weak_ptr, so a drain scheduled after the Core is gone does nothing,
  // and the destroy notify frees that weak_ptr.
  events_ = std::make_shared<channel::EventQueue>([weak = weak_from_this()] {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          if (auto core = static_cast<std::weak_ptr<Core>*>(data)->lock()) core->drain_events();
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Core>(weak), [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
  });
  // The built-in sets; a registered plugin of the same name takes precedence,
  // except over the event set, which holds the pages' listeners.
  for (auto& set : sets::builtin_sets(*this)) plugins_.try_emplace(set->name(), set);
  plugins_["event"] = sets::make_event_set(*this);
  // Runs after the built-in and event sets are in place, so their page scripts are collected too,
  // in plugins_ iteration order.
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
    // A negated result reads as success here. Because of &&, the cache folder is not created when
    // the storage folder fails, and any failure falls through to the ephemeral manager below.
    if (!dirs::create_private_folder(web) && !dirs::create_private_folder(*cache))
      manager.reset(webkit_website_data_manager_new("base-data-directory", web.c_str(), "base-cache-directory",
                                                    cache->c_str(), nullptr));
  }
  if (!manager) manager.reset(webkit_website_data_manager_new_ephemeral());
  web_context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));

  // Both the persistent context and the incognito one need the local scheme, or App URLs would not
  // load in incognito windows.
  auto prepare = [this](WebKitWebContext* ctx) { register_local_scheme(ctx, context_); };
  prepare(web_context_.get());

  bool dark = false;
  for (const auto& def : context_.config.windows) dark = dark || def.theme == Theme::Dark;
  // This is a process-wide GTK setting, so one dark definition makes every window prefer the dark
  // theme.
  if (dark) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  for (const auto& def : context_.config.windows) {
    if (!def.create) continue;
    WebKitWebContext* ctx = web_context_.get();
    if (def.incognito) {
      // Created lazily on the first incognito window and shared by every later one.
      if (!ephemeral_context_) {
        ephemeral_context_.reset(webkit_web_context_new_ephemeral());
        prepare(ephemeral_context_.get());
      }
      ctx = ephemeral_context_.get();
    }
    auto serial = next_window_++;
    auto window = std::make_unique<WindowImpl>(*this, def, serial);
    auto* raw = window.get();
    // The window is stored before build, so a later window's parent lookup can find it. A failed
    // build returns at once, and the windows already stored are destroyed by shut_down in
    // Builder::run.
    windows_[serial] = std::move(window);
    if (auto built = raw->build(ctx); !built) return built;
  }
  return {};
}

// The queue is closed before the windows are destroyed, so a drain can no longer find windows
// part-way through their teardown.
void Core::shut_down() {
  if (events_) events_->close();
  windows_.clear();
}

// The entry is erased before the WindowImpl is destroyed, so lookups during its destructor no
// longer find it. Closing the last window ends gtk_main in Builder::run.
void Core::window_destroyed(std::uint64_t serial) {
  auto it = windows_.find(serial);
  if (it == windows_.end()) return;
  auto window = std::move(it->second);
  windows_.erase(it);
  window.reset();
  if (windows_.empty()) gtk_main_quit();
}

// An unknown serial means the window has closed, so the answer is dropped.
void Core::deliver(std::uint64_t window, std::uint64_t call, const ipc::Answer& answer) {
  auto it = windows_.find(window);
  if (it != windows_.end()) it->second->deliver(call, answer);
}

void Core::batch_delivered(std::uint64_t window, std::uint64_t generation) {
  auto it = windows_.find(window);
  if (it != windows_.end()) it->second->batch_delivered(generation);
}

// The gate runs first, so a refused call gets the refusal text even when its payload was
// unreadable.
void Core::dispatch(ipc::InvokeRequest request, std::optional<std::string> unreadable) {
  if (auto refusal = context_.authority->refuse(request.context, request.command)) {
    request.responder.reject(*refusal);
    return;
  }
  if (unreadable) {
    request.responder.reject(*unreadable);
    return;
  }
  channel::dispatch(plugins_, handler_, std::move(request));
}

std::uint64_t Core::listen(std::string_view window, const std::string& event) {
  // An id is used up and returned even when no window has that label; ids are unique across all
  // windows.
  auto id = next_event_id_++;
  if (auto* w = window_impl(window)) w->add_listener(event, id);
  return id;
}

void Core::unlisten(std::string_view window, const std::string& event, std::uint64_t id) {
  if (auto* w = window_impl(window)) w->remove_listener(event, id);
}

void Core::emit(const std::string& event, const std::string& payload, const std::string* target) {
  events_->push(channel::PendingEvent{event, payload, target ? std::optional<std::string>(*target) : std::nullopt});
}

// For each event, the windows to receive it are those that listen to its name, narrowed to the
// target label when one is set. With three receivers, the first two get duplicates of the charge
// and the last gets the original. Events with no receiver drop their charge at the end of the
// iteration. Flushing after the whole loop sends at most one batch per window per drain.
void Core::drain_events() {
  std::vector<WindowImpl*> to;
  for (auto& event : events_->take()) {
    // Each window's copy of the event holds a charge of its own; an event no
    // window listens to gives its charge back here.
    auto charge = std::move(event.charge);
    to.clear();
    for (auto& [serial, w] : windows_) {
      if (event.target && w->label() != *event.target) continue;
      if (w->listens(event.name)) to.push_back(w.get());
    }
    if (to.empty()) continue;
    for (std::size_t i = 0; i + 1 < to.size(); ++i) to[i]->queue_event(event.name, event.payload, charge.duplicate());
    to.back()->queue_event(event.name, event.payload, std::move(charge));
  }
  for (auto& [serial, w] : windows_) w->flush_events();
}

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
  // Shared ownership is needed because start() and the windows use weak_from_this.
  auto core = std::make_shared<Core>(std::move(context), std::move(plugins_), std::move(handler_));
  if (auto started = core->start(); !started) {
    core->shut_down();
    return std::unexpected("Failed to setup app: " + started.error());
  }
  if (setup_) {
    auto done = setup_(*core);
    if (!done) {
      core->shut_down();
      return std::unexpected("Failed to setup app: error encountered during setup hook: " + done.error());
    }
  }
  // With no window created, gtk_main is skipped and run returns 0 straight away.
  if (core->has_windows()) gtk_main();
  core->shut_down();
  return 0;
}

}  // namespace panelwright::shell
