// The resolved permission table: its keys, their order and their grants.
#include "src/config/designer_url.hpp"
#include "src/config/permission_authority.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace panelwright::config;

namespace {

const PermissionTable& table() {
  static const auto authority = PermissionAuthority::build(designer_url());
  EXPECT_TRUE(authority.has_value()) << authority.error();
  return (*authority)->table();
}

bool bytes_less(const std::string& a, const std::string& b) {
  int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}

}  // namespace

TEST(PermissionTable, HoldsTheGrantedCommandsInByteOrder) {
  // Written out independently of the catalogue's default sets.
  const std::pair<std::string_view, std::vector<std::string_view>> expected_sets[] = {
      {"app", {"identifier", "name", kPlatformVersionCommand, "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"mqtt", {"connect", "disconnect", "publish", "subscribe", "unsubscribe"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "theme",
        "title"}},
  };
  std::vector<std::string> expected;
  for (const auto& [set, commands] : expected_sets)
    for (auto c : commands) expected.push_back("plugin:" + std::string(set) + "|" + std::string(c));

  std::vector<std::string> keys;
  for (const auto& [key, _] : table().allowed) keys.push_back(key);
  EXPECT_EQ(keys.size(), 93u);
  EXPECT_EQ(keys, expected);
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_TRUE(bytes_less(keys[i - 1], keys[i])) << keys[i];
}

TEST(PermissionTable, EveryKeyHasTheThreeGrants) {
  for (const auto& [key, grants] : table().allowed) {
    ASSERT_EQ(grants.size(), key == "plugin:shell|open" ? 6u : 3u) << key;
    for (std::size_t i = 0; i < grants.size(); ++i) {
      const CommandGrant& g = grants[i];
      EXPECT_FALSE(g.scope_key) << key;
      EXPECT_TRUE(g.webview_patterns.empty()) << key;
      ASSERT_EQ(g.window_patterns.size(), 1u) << key;
      EXPECT_EQ(g.window_patterns[0].text(), "main");
      switch (i % 3) {
        case 0:
          EXPECT_TRUE(g.origin.is_local()) << key;
          break;
        case 1:
          EXPECT_EQ(g.origin.pattern_text(), "https://localhost:8080/") << key;
          break;
        case 2:
          EXPECT_EQ(g.origin.pattern_text(), *literal_origin_text(designer_url())) << key;
          break;
      }
    }
  }
  EXPECT_TRUE(table().denied.empty());
  EXPECT_TRUE(table().command_scopes.empty());
  ASSERT_EQ(table().global_scopes.size(), 1u);
  const ScopeLists& opener = table().global_scopes.at("opener");
  EXPECT_TRUE(opener.deny.empty());
  ASSERT_EQ(opener.allow.size(), 4u);
  EXPECT_EQ(opener.allow[3], (ScopeValue{{"url", "https://*"}}));
  EXPECT_EQ(table().own_commands.size(), 3u);
}

TEST(PermissionTable, APatternThatDoesNotCompileFailsTheResolution) {
  auto catalogue = PermissionCatalogue::build();
  Capability bad_label = *main_capability(designer_url());
  bad_label.windows = {"[main"};
  EXPECT_FALSE(resolve_capability(bad_label, catalogue).has_value());
  Capability bad_url = *main_capability(designer_url());
  bad_url.remote_urls.push_back("https://exa mple.com:99999/");
  EXPECT_FALSE(resolve_capability(bad_url, catalogue).has_value());
  EXPECT_FALSE(main_capability("https://exa mple.com:99999/").has_value());
  Capability bad_reference = *main_capability(designer_url());
  bad_reference.permissions.push_back("mqtt:allow-everything");
  auto r = resolve_capability(bad_reference, catalogue);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("mqtt:allow-everything"), std::string::npos) << r.error();
}
