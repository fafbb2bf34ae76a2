// The resolved permission table: its keys, their order and their grants.
#include "src/config/designer_url.hpp"
#include "src/config/permission_authority.hpp"
#include "tests/unit/config/catalogue_commands.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace panelwright::config;

namespace {

// The authority is built on the first call and kept in a function-local static, so every test in
// this file reads the same table; the returned reference stays valid because that static owns the
// authority for the life of the program.
const PermissionTable& table() {
  static const auto authority = PermissionAuthority::build(designer_url());
  EXPECT_TRUE(authority.has_value()) << authority.error();
  return (*authority)->table();
}

// Orders by raw byte value through memcmp rather than by locale, and a proper prefix sorts first:
// "ab" against "abc" compares equal over two bytes, then the shorter wins.
bool bytes_less(const std::string& a, const std::string& b) {
  int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}

}  // namespace

TEST(PermissionTable, HoldsTheGrantedCommandsInByteOrder) {
  // Written out independently of the catalogue's default sets; a set whose
  // default group grants every command it has is named by its commands.
  const auto every_command = [catalogue = PermissionCatalogue::build()](std::string_view key) {
    // The catalogue is built once, in the lambda capture, and reused for every set looked up
    // below.
    return test_support::commands_of(catalogue, key);
  };
  // The sets and each set's commands are written in byte order, so concatenating them gives the
  // table's expected key order; kPlatformVersionCommand sits between "name" and "version" on that
  // account.
  const std::pair<std::string_view, std::vector<std::string>> expected_sets[] = {
      {"app", {"identifier", "name", std::string(kPlatformVersionCommand), "version"}},
      {"event", every_command("core:event")},
      {"image", every_command("core:image")},
      {"menu", every_command("core:menu")},
      {"mqtt", every_command("mqtt")},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", every_command("core:path")},
      {"resources", every_command("core:resources")},
      {"shell", {"open"}},
      {"tray", every_command("core:tray")},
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
    for (const auto& c : commands) expected.push_back("plugin:" + std::string(set) + "|" + c);

  std::vector<std::string> keys;
  for (const auto& [key, _] : table().allowed) keys.push_back(key);
  // A count check of its own gives a short failure message when keys are added or lost, before the
  // long vector comparison.
  EXPECT_EQ(keys.size(), 93u);
  EXPECT_EQ(keys, expected);
  // A strict less-than between neighbours also proves that no key appears twice.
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
      // Grants come in groups of three: local content, the HTTPS development origin, then the
      // designer address; for the six grants of shell open, grant 4 gives 4 % 3 == 1, the
      // development origin.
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
  // The resolved capability carries no denials and no per-command scopes, only one global scope
  // for the opener set, whose last allowed entry is the HTTPS wildcard.
  EXPECT_TRUE(table().denied.empty());
  EXPECT_TRUE(table().command_scopes.empty());
  ASSERT_EQ(table().global_scopes.size(), 1u);
  const ScopeLists& opener = table().global_scopes.at("opener");
  EXPECT_TRUE(opener.deny.empty());
  ASSERT_EQ(opener.allow.size(), 4u);
  EXPECT_EQ(opener.allow[3], (ScopeValue{{"url", "https://*"}}));
  EXPECT_EQ(table().own_commands.size(), 3u);
}

// Each capability here breaks one rule: an unclosed bracket in a window pattern, a remote address
// with a space in the host and a port above 65535, and a permission the catalogue lacks.
TEST(PermissionTable, APatternThatDoesNotCompileFailsTheResolution) {
  auto catalogue = PermissionCatalogue::build();
  Capability bad_label = *main_capability(designer_url());
  bad_label.windows = {"[main"};
  EXPECT_FALSE(resolve_capability(bad_label, catalogue).has_value());
  Capability bad_url = *main_capability(designer_url());
  bad_url.remote_urls.push_back("https://exa mple.com:99999/");
  EXPECT_FALSE(resolve_capability(bad_url, catalogue).has_value());
  // The same bad address fails earlier, as the designer address itself.
  EXPECT_FALSE(main_capability("https://exa mple.com:99999/").has_value());
  Capability bad_reference = *main_capability(designer_url());
  bad_reference.permissions.push_back("mqtt:allow-everything");
  auto r = resolve_capability(bad_reference, catalogue);
  ASSERT_FALSE(r.has_value());
  // The error text must name the unknown reference so that the failing permission can be found.
  EXPECT_NE(r.error().find("mqtt:allow-everything"), std::string::npos) << r.error();
}
