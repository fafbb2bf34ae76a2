/*
 * Checks the configuration that build_context produces: identity and version strings, security and
 * plugin settings, bundle icons, the single main window and its flags, package data and the page
 * scripts. A second test walks the built-in 16×16 default window icon pixel by pixel. It checks
 * that the icon shares its bytes with default_icon_rgba, that its border is transparent and that
 * only two colours are used, split along the diagonal.
 */
#include "src/config/app_context.hpp"
#include "platform/shell/shell.hpp"
#include "src/config/designer_url.hpp"

#include <gtest/gtest.h>

namespace {

using namespace panelwright;

TEST(AppContext, Configuration) {
  auto built = config::build_context();
  ASSERT_TRUE(built);
  const auto& c = built->config;
  EXPECT_EQ(c.identifier, "com.panelwright.app");
  EXPECT_EQ(c.app_name, "panelwright");
  EXPECT_EQ(c.binary_name, "panelwright");
  // Must agree with the package version 0, 3, 1 checked below.
  EXPECT_EQ(c.version, "0.3.1");
  EXPECT_TRUE(c.page_api_global);
  EXPECT_FALSE(c.security.csp);
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_TRUE(c.security.headers.empty());
  EXPECT_TRUE(c.security.asset_protocol_scope.empty());
  EXPECT_TRUE(c.plugins.empty());
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/panelwright_128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));

  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url.kind, shell::WindowUrl::Kind::App);
  EXPECT_EQ(w.url.value, "index.html");
  EXPECT_EQ(w.title, "PanelWright");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.theme, shell::Theme::Dark);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.closable && w.focus);
  EXPECT_FALSE(w.always_on_top || w.skip_taskbar || w.fullscreen || w.maximized || w.transparent || w.incognito);
  EXPECT_FALSE(w.use_https_scheme);

  const auto& p = built->package;
  EXPECT_EQ(p.name, "panelwright");
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 3u);
  EXPECT_EQ(p.version.patch, 1u);
  EXPECT_TRUE(p.version.pre.empty() && p.version.build.empty());
  EXPECT_EQ(p.authors.size(), 8u);
  EXPECT_EQ(p.description, "App to design OpenHASP Userintefaces");
  EXPECT_EQ(p.package_name, "PanelWright");

  EXPECT_FALSE(built->app_icon);
  EXPECT_FALSE(built->tray_icon);
  EXPECT_NE(built->authority, nullptr);
  ASSERT_EQ(built->page_scripts.size(), 4u);
  // The first script is the shell's page API. Each of the other three must mention
  // window.__PANELWRIGHT__.
  EXPECT_EQ(built->page_scripts[0], shell::page_api_script());
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_NE(built->page_scripts[i].find("window.__PANELWRIGHT__"), std::string_view::npos) << i;
}

TEST(AppContext, DefaultIconIsConstantSoftTwoColourPicture) {
  auto built = config::build_context();
  ASSERT_TRUE(built && built->default_window_icon);
  const auto& icon = *built->default_window_icon;
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  // 16 × 16 pixels × 4 bytes (RGBA) = 1024.
  ASSERT_EQ(icon.rgba.size(), 1024u);
  // Equal data pointers prove the icon references the same bytes rather than a copy.
  EXPECT_EQ(icon.rgba.data(), config::default_icon_rgba().data()) << "the icon is referenced, not copied";
  int amber = 0, cyan = 0, soft = 0;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // For example, the pixel at x=3, y=2 starts at byte (2*16+3)*4 = 140, and its alpha is at
      // 143.
      const auto* px = &icon.rgba[static_cast<std::size_t>((y * 16 + x) * 4)];
      // The one-pixel frame must be fully transparent.
      if (x == 0 || y == 0 || x == 15 || y == 15) {
        EXPECT_EQ(px[3], 0) << x << "," << y;
      }
      // Fully transparent pixels may have any colour.
      if (px[3] == 0) continue;
      if (px[3] < 255) ++soft;
      // RGB is compared exactly while alpha may vary, so softened edge pixels must keep one of the
      // two colours.
      if (px[0] == 255 && px[1] == 193 && px[2] == 49) {
        ++amber;
        // Amber sits strictly above the diagonal (x > y), cyan on or below it, so the diagonal
        // itself is cyan.
        EXPECT_GT(x, y) << "amber belongs to the upper right half";
      } else if (px[0] == 36 && px[1] == 200 && px[2] == 219) {
        ++cyan;
        EXPECT_LE(x, y) << "cyan belongs to the lower left half";
      } else {
        ADD_FAILURE() << "pixel " << x << "," << y << " has another colour";
      }
    }
  }
  // Lower bounds only: both colours and some soft edge pixels must be present, without fixing
  // exact counts.
  EXPECT_GT(amber, 20);
  EXPECT_GT(cyan, 20);
  EXPECT_GT(soft, 10);
}

}  // namespace
