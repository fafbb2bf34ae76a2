// The permission catalogue: its sets, the identifier rule, references, the
// resolution of default sets, and the commands of the built-in sets.
#include "src/config/permission_catalogue.hpp"

#include "platform/shell/sets/common.hpp"
#include "platform/shell/sets/event.hpp"
#include "platform/shell/sets/sets.hpp"
#include "platform/shell/shell.hpp"
#include "tests/unit/config/catalogue_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using namespace panelwright::config;

namespace {

// Built once on first use and shared by every test in this file.
const PermissionCatalogue& catalogue() {
  static const PermissionCatalogue c = PermissionCatalogue::build();
  return c;
}

// Flattens a resolved reference into its allowed commands in resolution order; a failed resolution
// records a test failure and yields an empty list.
std::vector<std::string> allowed_commands_of(std::string_view reference) {
  auto resolved = catalogue().resolve(reference);
  EXPECT_TRUE(resolved.has_value()) << reference;
  std::vector<std::string> out;
  if (!resolved) return out;
  for (const auto& r : *resolved)
    for (const auto& c : r.permission->allowed_commands) out.push_back(c);
  return out;
}

}  // namespace

TEST(PermissionCatalogue, SetsInKeyOrderAndLookUps) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : catalogue().sets()) keys.push_back(key);
  // Keys come in byte order, so "core" precedes its longer "core:..." keys, which all precede
  // "http".
  EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                            "core:resources", "core:tray", "core:webview", "core:window", "http",
                                            "mqtt", "opener", "shell"}));
  EXPECT_NE(catalogue().find_set("core:window"), nullptr);
  EXPECT_NE(catalogue().find_set("shell"), nullptr);
  // Lookups match whole keys only, with no prefix matching, case folding or trimming.
  for (std::string_view absent : {"window", "core:", "Core:window", "get_plates_command", "greet", "", "shell "})
    EXPECT_EQ(catalogue().find_set(absent), nullptr) << absent;
}

TEST(PermissionCatalogue, SplitsReferencesAtTheLastColon) {
  struct Case {
    std::string_view text;
    Reference expected;
  };
  const Case cases[] = {
      {"core:path:default", {"core:path", "default"}},
      {"core:default", {"core", "default"}},
      {"shell:allow-open", {"shell", "allow-open"}},
      {"allow-default-urls", {"", "allow-default-urls"}},
  };
  // Only the last colon splits, so "core:path:default" keeps "core:path" as the set; with no colon
  // the set part is empty.
  for (const auto& c : cases) EXPECT_EQ(split_reference(c.text), c.expected) << c.text;
}

// Walks every set, checking each allow permission against its deny twin and counting commands,
// permissions and default sets.
TEST(PermissionCatalogue, CountsAndTheIdentifierRule) {
  std::size_t commands = 0, permissions = 0, default_sets = 0;
  for (const auto& [key, set] : catalogue().sets()) {
    permissions += set.permissions.size();
    EXPECT_TRUE(set.named_sets.empty()) << key;
    EXPECT_FALSE(set.scope_schema.has_value()) << key;
    ASSERT_TRUE(set.default_set.has_value()) << key;
    ++default_sets;
    EXPECT_EQ(set.default_set->identifier, "default");
    EXPECT_EQ(set.default_set->description, "");
    for (const auto& [id, p] : set.permissions) {
      EXPECT_EQ(id, p.identifier);
      // Apart from the URL scope, every permission here is bare: one command, allowed or denied,
      // with no description, scopes, platforms or version.
      EXPECT_FALSE(p.description || p.denied_scope || p.platforms || p.version) << key << " " << id;
      if (id == "allow-default-urls") continue;
      EXPECT_FALSE(p.allowed_scope) << id;
      ASSERT_EQ(p.allowed_commands.size() + p.denied_commands.size(), 1u) << id;
      if (p.allowed_commands.empty()) continue;
      ++commands;
      const std::string& c = p.allowed_commands[0];
      // Each allowed command needs a mirror deny permission holding that same single command.
      auto deny = set.permissions.find(deny_identifier(c));
      ASSERT_NE(deny, set.permissions.end()) << key << " " << c;
      EXPECT_EQ(deny->second.denied_commands, std::vector<std::string>{c});
      EXPECT_TRUE(deny->second.allowed_commands.empty());
      EXPECT_EQ(id, allow_identifier(c));
    }
    // Default sets only grant: no member names a deny permission.
    for (const auto& member : set.default_set->members)
      EXPECT_FALSE(split_reference(member).identifier.starts_with("deny-")) << key << " " << member;
  }
  EXPECT_EQ(commands, 170u);
  // 341 is 2 × 170 allow and deny permissions plus opener's one URL scope permission; 14 is one
  // default set per set key.
  EXPECT_EQ(permissions, 341u);
  EXPECT_EQ(default_sets, 14u);

  // An identifier is the command with underscores turned into hyphens, after allow- or deny-.
  EXPECT_EQ(allow_identifier("resolve_directory"), "allow-resolve-directory");
  EXPECT_EQ(deny_identifier("set_as_windows_menu_for_nsapp"), "deny-set-as-windows-menu-for-nsapp");
  auto* p = catalogue().find_permission("core:menu:deny-set-as-windows-menu-for-nsapp");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->denied_commands, std::vector<std::string>{"set_as_windows_menu_for_nsapp"});
  // A shortened identifier finds nothing, because permission lookups are exact.
  EXPECT_EQ(catalogue().find_permission("core:menu:allow-set-as-windows-menu"), nullptr);
}

TEST(PermissionCatalogue, DefaultSetsResolveInStoredOrder) {
  const auto* core = catalogue().find_set("core");
  // core holds no permissions of its own; its default set only lists the default sets of the
  // core:... sets.
  EXPECT_TRUE(core->permissions.empty());
  EXPECT_EQ(core->default_set->members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  // The lookup returns the address of the stored default set itself.
  EXPECT_EQ(catalogue().find_permission_set("core:path:default"), &*catalogue().find_set("core:path")->default_set);
  EXPECT_EQ(allowed_commands_of("core:path:default"),
            (std::vector<std::string>{"resolve_directory", "resolve", "normalize", "join", "dirname", "extname",
                                      "basename", "is_absolute"}));
  EXPECT_EQ(allowed_commands_of("core:app:default"),
            (std::vector<std::string>{"version", "name", std::string(kPlatformVersionCommand), "identifier"}));

  struct Case {
    std::string_view set;
    std::size_t commands;
    std::size_t allowed_by_default;
  };
  // Each row gives a set's command count and how many of those its default grants; core:window,
  // for example, has 74 commands, so 148 permissions, of which 26 are granted by default.
  const Case cases[] = {{"core:app", 11, 4},   {"core:event", 4, 4},    {"core:image", 5, 5},
                        {"core:menu", 22, 22}, {"core:path", 8, 8},     {"core:resources", 1, 1},
                        {"core:tray", 11, 11}, {"core:webview", 17, 4}, {"core:window", 74, 26},
                        {"http", 4, 4},        {"mqtt", 5, 5},          {"opener", 3, 2},
                        {"shell", 5, 1}};
  std::size_t through_core = 0;
  for (const auto& c : cases) {
    const auto* set = catalogue().find_set(c.set);
    ASSERT_NE(set, nullptr);
    // opener carries one extra permission, the URL scope.
    std::size_t extra = c.set == "opener" ? 1 : 0;
    EXPECT_EQ(set->permissions.size(), 2 * c.commands + extra) << c.set;
    auto allowed = allowed_commands_of(std::string(c.set) + ":default");
    EXPECT_EQ(allowed.size(), c.allowed_by_default) << c.set;
    // No command is granted twice by the same default set.
    EXPECT_EQ(std::set<std::string>(allowed.begin(), allowed.end()).size(), allowed.size()) << c.set;
    if (c.set.starts_with("core:")) through_core += c.allowed_by_default;
  }
  // core:default resolves through the nine nested defaults, so its size is their sum:
  // 4+4+5+22+8+1+11+4+26 = 85.
  EXPECT_EQ(allowed_commands_of("core:default").size(), through_core);
  EXPECT_EQ(allowed_commands_of("shell:default"), std::vector<std::string>{"open"});
}

TEST(PermissionCatalogue, OpenerDefaultGivesTwoCommandsAndTheUrlScope) {
  auto resolved = catalogue().resolve("opener:default");
  ASSERT_TRUE(resolved);
  // The two command permissions come first, then the scope permission, in stored order.
  ASSERT_EQ(resolved->size(), 3u);
  EXPECT_EQ((*resolved)[0].permission->allowed_commands, std::vector<std::string>{"open_url"});
  EXPECT_EQ((*resolved)[1].permission->allowed_commands, std::vector<std::string>{"reveal_item_in_dir"});
  const Permission& urls = *(*resolved)[2].permission;
  EXPECT_EQ(urls.identifier, "allow-default-urls");
  EXPECT_TRUE(urls.allowed_commands.empty());
  EXPECT_TRUE(urls.denied_commands.empty());
  EXPECT_FALSE(urls.denied_scope);
  ASSERT_TRUE(urls.allowed_scope);
  std::vector<std::string> patterns;
  for (const auto& v : *urls.allowed_scope) {
    ASSERT_TRUE(v.is_object());
    ASSERT_EQ(v.size(), 1u);
    // Each scope entry is an object holding only the key url.
    patterns.push_back(v.at("url").get<std::string>());
  }
  EXPECT_EQ(patterns, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  for (const auto& r : *resolved) EXPECT_EQ(r.set_key, "opener");
}

TEST(PermissionCatalogue, ResolvingAnUnknownReferenceFails) {
  // A bare identifier such as allow-open or default names no set, so it fails unless a set key is
  // passed, as shell is below.
  for (std::string_view bad : {"nosuch:default", "core:path:allow-nothing", "mqtt:custom", "default", "allow-open"}) {
    auto r = catalogue().resolve(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  auto ok = catalogue().resolve("allow-open", "shell");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at(0).set_key, "shell");
}

namespace {

// What building the sets needs of the application; none of it is used.
class NoApp final : public panelwright::shell::App {
 public:
  const panelwright::shell::Context& context() const override { return context_; }
  // No window exists, so lookups return null; the directory getters fail with a short text.
  panelwright::shell::Window* window(std::string_view) override { return nullptr; }
  std::shared_ptr<panelwright::ipc::AppState> state() const override { return nullptr; }
  panelwright::ipc::EventSink event_sink() const override { return {}; }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return std::unexpected("none"); }
  std::expected<std::filesystem::path, std::string> app_cache_dir() const override { return std::unexpected("none"); }

 private:
  panelwright::shell::Context context_;
};

}  // namespace

TEST(PermissionCatalogue, NamesTheCommandsOfEveryBuiltInSet) {
  namespace sets = panelwright::shell::sets;
  // The window and web-view sets carry the commands their default groups
  // grant; the catalogue names those sets' other commands as well, which this
  // desktop does not carry. Every other set carries every command it names.
  const std::set<std::string_view> default_only = {"core:webview", "core:window"};

  NoApp app;
  std::map<std::string, std::vector<std::string>> carried;
  // Every built-in set is expected to be a TableSet; its name gains the core: prefix to match the
  // catalogue's keys.
  for (const auto& set : sets::builtin_sets(app)) {
    const auto* table = dynamic_cast<const sets::TableSet*>(set.get());
    ASSERT_NE(table, nullptr) << set->name();
    auto names = table->command_names();
    carried.emplace("core:" + set->name(), std::vector<std::string>(names.begin(), names.end()));
  }
  // The event commands are taken from their own list, separately from builtin_sets.
  carried.emplace("core:event", std::vector<std::string>(sets::kEventCommands.begin(), sets::kEventCommands.end()));

  std::vector<std::string> core_keys, carried_keys;
  for (const auto& [key, _] : catalogue().sets())
    if (key.starts_with("core:")) core_keys.push_back(key);
  for (const auto& [key, _] : carried) carried_keys.push_back(key);
  // The carried keys must equal the catalogue's core: keys exactly, neither more nor fewer.
  EXPECT_EQ(carried_keys, core_keys);

  for (const auto& [key, names] : carried) {
    auto granted = allowed_commands_of(key + ":default");
    std::ranges::sort(granted);
    // Both sides compared against are sorted, so the names a set reports must already come in byte
    // order.
    EXPECT_EQ(names, default_only.contains(key) ? granted : test_support::commands_of(catalogue(), key)) << key;
  }
}
