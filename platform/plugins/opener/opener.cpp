/*
 * Opens URLs and paths with GIO's default handlers or with a named program, shows a file in the
 * file manager over D-Bus, and supplies the page script that sends external link clicks to
 * open_url. GLib errors, objects and strings are held in unique_ptr wrappers, so every early
 * return frees them. open_url and open_path use launch_with when a program is named and
 * launch_default otherwise. reveal_item_in_dir tries the ShowItems call first and then falls back
 * to opening the parent folder. The refusal functions only format text.
 */
#include "platform/plugins/opener/opener.hpp"

#include <gio/gio.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <memory>

namespace panelwright::opener {
namespace {

// Owns a GError from a failed GLib call.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Drops one reference to a GObject when it goes out of scope.
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Frees strings that GLib hands over with g_free.
struct GFreeChars {
  void operator()(gchar* p) const { g_free(p); }
};
using CharsPtr = std::unique_ptr<gchar, GFreeChars>;

// For example, it gives "Not allowed to open url U with P", and leaves out the " with" part when
// no program was named.
std::string refusal(std::string_view what, std::string_view target, const std::optional<std::string>& with) {
  std::string s = "Not allowed to open ";
  s += what;
  s += ' ';
  s += target;
  if (with) {
    s += " with ";
    s += *with;
  }
  return s;
}

std::expected<void, std::string> launch_default(const char* uri) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &raw)) {
    ErrorPtr error(raw);
    // When GIO fails without setting an error, a message naming the URI is used instead.
    return std::unexpected(error ? std::string(error->message) : std::string("cannot open ") + uri);
  }
  return {};
}

// Starts `program` with `argument` as its only argument, found on PATH when it
// names no folder.
std::expected<void, std::string> launch_with(const std::string& program, const std::string& argument) {
  if (program.empty()) return std::unexpected(std::string("no program to open with"));
  // g_spawn_async wants non-const gchar*. The strings are only read, and the argument reaches the
  // program as one argv entry, with no shell in between.
  gchar* argv[] = {const_cast<gchar*>(program.c_str()), const_cast<gchar*>(argument.c_str()), nullptr};
  GError* raw = nullptr;
  GPid pid = 0;
  // SEARCH_PATH looks up a bare name on PATH. DO_NOT_REAP_CHILD keeps the pid valid for the child
  // watch below.
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, &raw)) {
    ErrorPtr error(raw);
    return std::unexpected(error ? std::string(error->message) : "cannot start " + program);
  }
  // Reap the child whenever it ends, so that it leaves no zombie behind.
  g_child_watch_add(
      pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return {};
}

std::string file_uri(const std::string& path) {
  ObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  CharsPtr uri(g_file_get_uri(file.get()));
  return uri.get();
}

bool show_items(const std::string& uri) {
  GError* raw = nullptr;
  ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  // A bus error is only freed. The caller just sees false and falls back.
  ErrorPtr bus_error(raw);
  if (!bus) return false;
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.c_str());
  raw = nullptr;
  // ShowItems takes an array of URIs and a startup id, which is passed empty. The call waits at
  // most 5000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
  ErrorPtr call_error(raw);
  // A null reply means the call failed or nothing answered on the bus.
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

std::string url_refusal(std::string_view url, const std::optional<std::string>& with) {
  return refusal("url", url, with);
}

std::string path_refusal(std::string_view path, const std::optional<std::string>& with) {
  return refusal("path", path, with);
}

std::expected<void, std::string> open_url(const std::string& url, const std::optional<std::string>& with) {
  if (with) return launch_with(*with, url);
  return launch_default(url.c_str());
}

std::expected<void, std::string> open_path(const std::string& path, const std::optional<std::string>& with) {
  if (with) return launch_with(*with, path);
  struct stat st {};
  // Checked only on the default-handler path, so a missing file fails with the errno text. A named
  // program is given the path without this check.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(path + ": " + std::strerror(errno));
  return launch_default(file_uri(path).c_str());
}

std::expected<void, std::string> reveal_item_in_dir(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    // stat is not called for an empty path, so ENOENT is reported in place of a stale errno.
    return std::unexpected(path + ": " + std::strerror(path.empty() ? ENOENT : errno));
  }
  if (show_items(file_uri(path))) return {};
  ObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  ObjectPtr<GFile> parent(g_file_get_parent(file.get()));
  // A path with no parent, such as the root, is opened itself.
  if (!parent) return launch_default(file_uri(path).c_str());
  CharsPtr uri(g_file_get_uri(parent.get()));
  return launch_default(uri.get());
}

// Same-origin links and other schemes stay with the page. preventDefault runs only when the bridge
// object exists, so without it the click behaves as usual.
std::string_view link_click_script() {
  return R"JS((() => {
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!anchor || !anchor.hasAttribute('href')) return;
    if (anchor.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(anchor.href);
    } catch (_) {
      return;
    }
    if (url.origin === window.location.origin || !schemes.includes(url.protocol)) return;
    const api = window.__PANELWRIGHT__;
    if (!api) return;
    event.preventDefault();
    api.core.invoke('plugin:opener|open_url', { url: url.href }).catch((error) => console.error(error));
  });
})();
)JS";
}

}  // namespace panelwright::opener
