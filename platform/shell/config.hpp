#pragma once
// The records the web-view shell is started with: the application's
// configuration, the definition of each window, the package details, icons and
// page files. They are plain data, filled in by the program and read by the
// shell; nothing here touches GTK.

#include "platform/ipc/ipc.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace panelwright::shell {

// An RGBA picture: `width` × `height` pixels, rows top to bottom, 4 bytes per
// pixel (red, green, blue, alpha). The bytes are referenced, not owned: they
// must outlive the shell (normally they are constant data).
struct RgbaImage {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };

struct Position {
  double x = 0;
  double y = 0;
};

struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Where a window's first page comes from: a page of the application's own
// content (a path such as "index.html") or an outside address.
struct WindowUrl {
  enum class Kind { App, External } kind = Kind::App;
  std::string value = "index.html";
};

// One window and its web view. Fields that GTK offers are honoured; the others
// are kept so the record is complete and are ignored here (see README).
struct WindowDefinition {
  std::string label = "main";
  bool create = true;
  WindowUrl url;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<bool> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title = "";
  bool fullscreen = false;
  bool focus = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<Theme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<Position> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<std::string> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<Color> background_color;
  std::optional<bool> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  std::map<std::string, std::string> headers;     // extra response headers
  std::vector<std::string> asset_protocol_scope;  // local-file protocol: allowed paths
};

struct BuildConfig {
  std::optional<std::string> dev_url;
  std::optional<std::string> frontend_dist;
};

// Packaging data only; never read while the program runs.
struct BundleConfig {
  std::vector<std::string> icons;
};

struct AppConfig {
  std::string identifier;
  std::optional<std::string> app_name;
  std::optional<std::string> binary_name;
  std::optional<std::string> version;
  std::vector<WindowDefinition> windows;
  SecurityConfig security;
  bool page_api_global = true;  // offer the page API as a window global
  BuildConfig build;
  BundleConfig bundle;
  std::map<std::string, std::string> plugins;  // plugin name → JSON settings
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release part, without the "-"
  std::string build;  // build part, without the "+"
  std::string text() const;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" (no leading zeros, identifiers of
// [0-9A-Za-z-]). Gives a message naming what is wrong.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One page file of the application's own content.
struct Asset {
  std::span<const std::uint8_t> bytes;
  std::string mime_type;
};

// The application's own page files, by path without a leading "/".
class AssetStore {
 public:
  void add(std::string path, Asset asset) { assets_[std::move(path)] = asset; }
  const Asset* find(std::string_view path) const {
    auto it = assets_.find(std::string(path));
    return it == assets_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Asset> assets_;
};

// Everything the shell starts with. Read-only once the application runs.
struct Context {
  AppConfig config;
  AssetStore assets;
  std::optional<RgbaImage> default_window_icon;
  std::optional<std::span<const std::uint8_t>> app_icon;
  std::optional<RgbaImage> tray_icon;
  PackageDetails package;
  // The permission gate: decides every page call before it is dispatched;
  // must not be null.
  std::shared_ptr<const ipc::Gate> authority;
  // Injected at document start into every frame, in this order, before the
  // plugins' own scripts. Referenced, not copied.
  std::vector<std::string_view> page_scripts;
};

}  // namespace panelwright::shell
