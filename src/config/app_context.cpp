#include "src/config/app_context.hpp"

#include "platform/shell/shell.hpp"
#include "src/config/designer_url.hpp"
#include "src/config/permission_gate.hpp"

#include "http_addition_js.hpp"
#include "opener_addition_js.hpp"
#include "shell_addition_js.hpp"

#include <array>
#include <memory>

namespace panelwright::config {

namespace {

// A ring split along the rising diagonal: amber above it, cyan below, with
// alpha falling off over one pixel at both edges of the stroke.
constexpr std::array<std::uint8_t, 16 * 16 * 4> make_icon() {
  std::array<std::uint8_t, 16 * 16 * 4> px{};
  constexpr double cx = 7.5, cy = 7.5, outer = 6.5, inner = 3.5;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      double dx = x - cx, dy = y - cy;
      double d2 = dx * dx + dy * dy;
      // Linear coverage in the distance, from the squared distance:
      // (r² − d²) / 2r ≈ r − d near the edge.
      double a_out = (outer * outer - d2) / (2 * outer) + 0.5;
      double a_in = (d2 - inner * inner) / (2 * inner) + 0.5;
      double a = a_out < a_in ? a_out : a_in;
      if (a < 0) a = 0;
      if (a > 1) a = 1;
      if (x == 0 || y == 0 || x == 15 || y == 15) a = 0;
      bool amber = x > y;
      auto i = static_cast<std::size_t>((y * 16 + x) * 4);
      px[i] = amber ? 255 : 36;
      px[i + 1] = amber ? 193 : 200;
      px[i + 2] = amber ? 49 : 219;
      px[i + 3] = static_cast<std::uint8_t>(a * 255 + 0.5);
    }
  }
  return px;
}

constexpr auto kIcon = make_icon();

#define PW_CONTEXT_FAIL(message) std::unexpected(ContextError{(message), std::source_location::current()})

}  // namespace

std::span<const std::uint8_t> default_icon_rgba() { return kIcon; }

shell::WindowDefinition main_window_definition() {
  shell::WindowDefinition w;
  w.label = "main";
  w.create = true;
  w.url = {shell::WindowUrl::Kind::App, "index.html"};
  w.title = std::string(kPackageName);
  w.width = 1200;
  w.height = 800;
  w.drag_drop_enabled = false;
  w.theme = shell::Theme::Dark;
  w.resizable = w.maximizable = w.minimizable = w.closable = w.focus = w.visible = w.decorations = w.shadow =
      w.allow_link_preview = true;
  w.center = w.fullscreen = w.transparent = w.maximized = w.always_on_bottom = w.always_on_top =
      w.visible_on_all_workspaces = w.content_protected = w.skip_taskbar = w.hidden_title = w.accept_first_mouse =
          w.incognito = w.zoom_hotkeys_enabled = w.browser_extensions_enabled = w.use_https_scheme =
              w.javascript_disabled = w.disable_input_accessory_view = false;
  w.title_bar_style = shell::TitleBarStyle::Visible;
  return w;
}

std::expected<AppContext, ContextError> build_context() {
  AppContext ctx;
  auto& c = ctx.config;
  c.identifier = std::string(kIdentifier);
  c.app_name = std::string(kProductName);
  c.binary_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.windows.push_back(main_window_definition());
  c.page_api_global = true;
  c.bundle.icons = {"icons/32x32.png", "icons/panelwright_128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};

  auto version = shell::parse_semver(kVersion);
  if (!version) return PW_CONTEXT_FAIL(version.error());
  ctx.package.name = std::string(kProductName);
  ctx.package.version = *version;
  ctx.package.authors = "pw-team1";
  ctx.package.description = "App to design OpenHASP Userintefaces";
  ctx.package.package_name = std::string(kPackageName);

  auto authority = PermissionAuthority::build(designer_url());
  if (!authority) return PW_CONTEXT_FAIL(authority.error());
  ctx.authority = std::make_shared<PermissionGate>(std::move(*authority));

  ctx.default_window_icon = shell::RgbaImage{kIcon, 16, 16};
  ctx.page_scripts = {shell::page_api_script(), http_addition_js, opener_addition_js, shell_addition_js};
  return ctx;
}

}  // namespace panelwright::config
