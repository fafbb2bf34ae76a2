/*
 * Fills the shell's start-up context from compiled-in constants: the application config with one
 * main window, the package details with the parsed version, a permission gate built from the
 * designer address, the icon drawn at compile time, and the page scripts. build_context returns a
 * ContextError at the first value that fails to parse, and nothing after that point is built.
 */
#include "src/config/app_context.hpp"

#include "platform/shell/shell.hpp"
#include "src/config/designer_url.hpp"
#include "src/config/icon_picture.hpp"
#include "src/config/permission_gate.hpp"

#include "http_addition_js.hpp"
#include "opener_addition_js.hpp"
#include "shell_addition_js.hpp"

#include <array>
#include <memory>

namespace panelwright::config {

namespace {

// draw_icon is constexpr, so the 1,024 bytes (16·16·4) are computed during compilation.
constexpr std::array<std::uint8_t, 16 * 16 * 4> make_icon() {
  std::array<std::uint8_t, 16 * 16 * 4> px{};
  draw_icon(16, px);
  return px;
}

constexpr auto kIcon = make_icon();

// A macro rather than a function, so source_location::current() records each failure site in
// build_context instead of this line.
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

  // The version text must parse as semver, and a failure here ends the build before the permission
  // authority is created.
  auto version = shell::parse_semver(kVersion);
  if (!version) return PW_CONTEXT_FAIL(version.error());
  ctx.package.name = std::string(kProductName);
  ctx.package.version = *version;
  ctx.package.authors = "pw-team1";
  ctx.package.description = "App to design OpenHASP Userintefaces";
  ctx.package.package_name = std::string(kPackageName);

  auto authority = PermissionAuthority::build(designer_url());
  // If the authority fails to build from the designer address, the context fails too; on success
  // it is shared behind a PermissionGate.
  if (!authority) return PW_CONTEXT_FAIL(authority.error());
  ctx.authority = std::make_shared<PermissionGate>(std::move(*authority));

  ctx.default_window_icon = shell::RgbaImage{kIcon, 16, 16};
  ctx.page_scripts = {shell::page_api_script(), http_addition_js, opener_addition_js, shell_addition_js};
  return ctx;
}

}  // namespace panelwright::config
