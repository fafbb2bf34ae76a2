/*
 * Builds the compiled-in permission catalogue and resolves references into it. Each row of kSets
 * becomes a CommandSetManifest holding an allow- and a deny- permission per command and a
 * "default" group, and the opener set also gets the scoped allow-default-urls permission. A
 * static_assert checks the tables' order at compile time. References such as "key:identifier" or a
 * bare identifier are split and looked up by set, permission or group. resolve walks groups
 * depth-first into a flat list and refuses unknown names and self-reference.
 */
#include "src/config/permission_catalogue.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace panelwright::config {

namespace {

using Names = std::span<const std::string_view>;

// One command set as compiled in: its commands in key order, and its default
// group as the commands whose allow permission is a member (in stored order)
// followed by further member references.
struct SetTable {
  // The set's key as the catalogue stores it, e.g. "core:window". The rows of kSets must be in
  // strictly increasing byte order of this key.
  std::string_view key;
  // Every command of the set, strictly increasing with no repeats. build derives one allow- and
  // one deny- permission from each.
  Names commands;
  // Commands whose allow- permission joins the default group, in group order. Each must be one of
  // commands and appear only once.
  Names default_commands;
  // References appended to the default group after those permissions, taken as written. A bare one
  // resolves inside this set.
  Names default_references;
};

// The empty list, for a row with no commands, defaults or references.
constexpr std::array<std::string_view, 0> kNone{};

// Each entry has a key and the identifier "default", so resolving "core:default" pulls in these
// nine sets' default groups in this order.
constexpr std::array<std::string_view, 9> kCoreDefault{
    "core:path:default",  "core:event:default",     "core:window:default", "core:webview:default", "core:app:default",
    "core:image:default", "core:resources:default", "core:menu:default",   "core:tray:default"};

// Sorted, so kPlatformVersionCommand must sort after "name" and before "remove_data_store" for the
// compile-time check to pass.
constexpr std::array<std::string_view, 11> kAppCommands{"app_hide",
                                                        "app_show",
                                                        "default_window_icon",
                                                        "fetch_data_store_identifiers",
                                                        "identifier",
                                                        "name",
                                                        kPlatformVersionCommand,
                                                        "remove_data_store",
                                                        "set_app_theme",
                                                        "set_dock_visibility",
                                                        "version"};
// The four app commands a page gets by default; the other seven need their own allow- permission.
constexpr std::array<std::string_view, 4> kAppDefault{"version", "name", kPlatformVersionCommand, "identifier"};

constexpr std::array<std::string_view, 4> kEventCommands{"emit", "emit_to", "listen", "unlisten"};
// Group order differs from key order, and build keeps it, so the event default group starts with
// allow-listen.
constexpr std::array<std::string_view, 4> kEventDefault{"listen", "unlisten", "emit", "emit_to"};

constexpr std::array<std::string_view, 5> kImageCommands{"from_bytes", "from_path", "new", "rgba", "size"};
// All five image commands, reordered.
constexpr std::array<std::string_view, 5> kImageDefault{"new", "from_bytes", "from_path", "rgba", "size"};

constexpr std::array<std::string_view, 22> kMenuCommands{"append",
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
                                                         "text"};
// Names all 22 menu commands, so the menu default admits the whole set, only in another order.
constexpr std::array<std::string_view, 22> kMenuDefault{"new",
                                                        "append",
                                                        "prepend",
                                                        "insert",
                                                        "remove",
                                                        "remove_at",
                                                        "items",
                                                        "get",
                                                        "popup",
                                                        "create_default",
                                                        "set_as_app_menu",
                                                        "set_as_window_menu",
                                                        "text",
                                                        "set_text",
                                                        "is_enabled",
                                                        "set_enabled",
                                                        "set_accelerator",
                                                        "set_as_windows_menu_for_nsapp",
                                                        "set_as_help_menu_for_nsapp",
                                                        "is_checked",
                                                        "set_checked",
                                                        "set_icon"};

constexpr std::array<std::string_view, 8> kPathCommands{"basename", "dirname",   "extname", "is_absolute",
                                                        "join",     "normalize", "resolve", "resolve_directory"};
// All eight path commands, reordered.
constexpr std::array<std::string_view, 8> kPathDefault{"resolve_directory", "resolve", "normalize", "join",
                                                       "dirname",           "extname", "basename",  "is_absolute"};

// The resources row uses this list as its default too, so "close" is allowed by default.
constexpr std::array<std::string_view, 1> kResourcesCommands{"close"};

constexpr std::array<std::string_view, 11> kTrayCommands{"get_by_id",
                                                         "new",
                                                         "remove_by_id",
                                                         "set_icon",
                                                         "set_icon_as_template",
                                                         "set_menu",
                                                         "set_show_menu_on_left_click",
                                                         "set_temp_dir_path",
                                                         "set_title",
                                                         "set_tooltip",
                                                         "set_visible"};
// All eleven tray commands, as with the menu.
constexpr std::array<std::string_view, 11> kTrayDefault{"new",
                                                        "get_by_id",
                                                        "remove_by_id",
                                                        "set_icon",
                                                        "set_menu",
                                                        "set_tooltip",
                                                        "set_title",
                                                        "set_visible",
                                                        "set_temp_dir_path",
                                                        "set_icon_as_template",
                                                        "set_show_menu_on_left_click"};

constexpr std::array<std::string_view, 17> kWebviewCommands{"clear_all_browsing_data",
                                                            "create_webview",
                                                            "create_webview_window",
                                                            "get_all_webviews",
                                                            "internal_toggle_devtools",
                                                            "print",
                                                            "reparent",
                                                            "set_webview_background_color",
                                                            "set_webview_focus",
                                                            "set_webview_position",
                                                            "set_webview_size",
                                                            "set_webview_zoom",
                                                            "webview_close",
                                                            "webview_hide",
                                                            "webview_position",
                                                            "webview_show",
                                                            "webview_size"};
// Four of the seventeen web-view commands. Any other, e.g. create_webview, needs
// allow-create-webview granted on its own.
constexpr std::array<std::string_view, 4> kWebviewDefault{"get_all_webviews", "webview_position", "webview_size",
                                                          "internal_toggle_devtools"};

constexpr std::array<std::string_view, 74> kWindowCommands{"available_monitors",
                                                           "center",
                                                           "close",
                                                           "create",
                                                           "current_monitor",
                                                           "cursor_position",
                                                           "destroy",
                                                           "get_all_windows",
                                                           "hide",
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
                                                           "maximize",
                                                           "minimize",
                                                           "monitor_from_point",
                                                           "outer_position",
                                                           "outer_size",
                                                           "primary_monitor",
                                                           "request_user_attention",
                                                           "scale_factor",
                                                           "set_always_on_bottom",
                                                           "set_always_on_top",
                                                           "set_background_color",
                                                           "set_badge_count",
                                                           "set_badge_label",
                                                           "set_closable",
                                                           "set_content_protected",
                                                           "set_cursor_grab",
                                                           "set_cursor_icon",
                                                           "set_cursor_position",
                                                           "set_cursor_visible",
                                                           "set_decorations",
                                                           "set_effects",
                                                           "set_enabled",
                                                           "set_focus",
                                                           "set_fullscreen",
                                                           "set_icon",
                                                           "set_ignore_cursor_events",
                                                           "set_max_size",
                                                           "set_maximizable",
                                                           "set_min_size",
                                                           "set_minimizable",
                                                           "set_overlay_icon",
                                                           "set_position",
                                                           "set_progress_bar",
                                                           "set_resizable",
                                                           "set_shadow",
                                                           "set_size",
                                                           "set_size_constraints",
                                                           "set_skip_taskbar",
                                                           "set_theme",
                                                           "set_title",
                                                           "set_title_bar_style",
                                                           "set_visible_on_all_workspaces",
                                                           "show",
                                                           "start_dragging",
                                                           "start_resize_dragging",
                                                           "theme",
                                                           "title",
                                                           "toggle_maximize",
                                                           "unmaximize",
                                                           "unminimize"};
// 26 of the 74 window commands. Any other, e.g. set_size, needs allow-set-size granted on its own.
constexpr std::array<std::string_view, 26> kWindowDefault{"get_all_windows",    "scale_factor",
                                                          "inner_position",     "outer_position",
                                                          "inner_size",         "outer_size",
                                                          "is_fullscreen",      "is_minimized",
                                                          "is_maximized",       "is_focused",
                                                          "is_decorated",       "is_resizable",
                                                          "is_maximizable",     "is_minimizable",
                                                          "is_closable",        "is_visible",
                                                          "is_enabled",         "title",
                                                          "current_monitor",    "primary_monitor",
                                                          "monitor_from_point", "available_monitors",
                                                          "cursor_position",    "theme",
                                                          "is_always_on_top",   "internal_toggle_maximize"};

// The http row reuses this list as its default, so all four fetch commands are allowed by default.
constexpr std::array<std::string_view, 4> kHttpCommands{"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"};

constexpr std::array<std::string_view, 5> kMqttCommands{"connect", "disconnect", "publish", "subscribe", "unsubscribe"};
// All five mqtt commands, reordered.
constexpr std::array<std::string_view, 5> kMqttDefault{"publish", "subscribe", "unsubscribe", "connect", "disconnect"};

// Identifier of the scoped opener permission. It is both the permission's key in the opener set
// and a reference in that set's default group.
constexpr std::string_view kDefaultUrlsPermission = "allow-default-urls";
constexpr std::array<std::string_view, 3> kOpenerCommands{"open_path", "open_url", "reveal_item_in_dir"};
// open_path is left out, so the opener default admits only open_url and reveal_item_in_dir among
// the commands.
constexpr std::array<std::string_view, 2> kOpenerDefault{"open_url", "reveal_item_in_dir"};
// Bare, so it resolves inside the opener set. The opener default group becomes allow-open-url,
// allow-reveal-item-in-dir, allow-default-urls.
constexpr std::array<std::string_view, 1> kOpenerDefaultReferences{kDefaultUrlsPermission};
// The addresses the opener may hand to the system's handler.
constexpr std::array<std::string_view, 4> kDefaultUrls{"mailto:*", "tel:*", "http://*", "https://*"};

constexpr std::array<std::string_view, 5> kShellCommands{"execute", "kill", "open", "spawn", "stdin_write"};
// Only open is in the shell default; execute, kill, spawn and stdin_write each need their allow-
// permission.
constexpr std::array<std::string_view, 1> kShellDefault{"open"};

// In key order.
constexpr std::array<SetTable, 14> kSets{{
    {"core", kNone, kNone, kCoreDefault},
    {"core:app", kAppCommands, kAppDefault, kNone},
    {"core:event", kEventCommands, kEventDefault, kNone},
    {"core:image", kImageCommands, kImageDefault, kNone},
    {"core:menu", kMenuCommands, kMenuDefault, kNone},
    {"core:path", kPathCommands, kPathDefault, kNone},
    {"core:resources", kResourcesCommands, kResourcesCommands, kNone},
    {"core:tray", kTrayCommands, kTrayDefault, kNone},
    {"core:webview", kWebviewCommands, kWebviewDefault, kNone},
    {"core:window", kWindowCommands, kWindowDefault, kNone},
    {"http", kHttpCommands, kHttpCommands, kNone},
    {"mqtt", kMqttCommands, kMqttDefault, kNone},
    {"opener", kOpenerCommands, kOpenerDefault, kOpenerDefaultReferences},
    {"shell", kShellCommands, kShellDefault, kNone},
}};

// What the tables promise and the maps rely on: sets and commands in key
// order, each once, and a default group of commands of its own set, each once.
constexpr bool in_key_order(Names names) {
  // adjacent_find with greater_equal stops at the first pair whose earlier name is not smaller.
  // Reaching the end therefore means strictly increasing order, which also rules out repeats; an
  // empty or one-name list passes.
  return std::ranges::adjacent_find(names, std::ranges::greater_equal{}) == names.end();
}
constexpr bool tables_are_well_formed() {
  for (std::size_t i = 0; i < kSets.size(); ++i) {
    const SetTable& table = kSets[i];
    // Keys compare byte-wise as string_view: "core" < "core:app" because it is a prefix, and
    // "core:window" < "http".
    if (i > 0 && !(kSets[i - 1].key < table.key)) return false;
    if (!in_key_order(table.commands)) return false;
    for (std::size_t d = 0; d < table.default_commands.size(); ++d) {
      std::string_view command = table.default_commands[d];
      // binary_search is valid here only because the same set's commands passed in_key_order just
      // above.
      if (!std::ranges::binary_search(table.commands, command)) return false;
      // first(d) is the part of the group before position d, so finding the name there means a
      // repeat, e.g. listing "emit" twice in kEventDefault fails.
      if (std::ranges::find(table.default_commands.first(d), command) != table.default_commands.first(d).end())
        return false;
    }
  }
  return true;
}
// A malformed table stops the build instead of yielding maps whose emplace keeps only one of two
// equal keys.
static_assert(tables_are_well_formed(), "a set or a command is out of key order, twice, or a default is not the set's");

// The identifier that names a set's default group; resolve_into never looks it up as a permission.
constexpr std::string_view kDefaultSetIdentifier = "default";

// Returns prefix plus command with each '_' turned into '-', e.g. ("allow-", "set_title") gives
// "allow-set-title".
std::string dashed(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  id.reserve(prefix.size() + command.size());
  for (char c : command) id.push_back(c == '_' ? '-' : c);
  return id;
}

// A permission that grants or denies exactly one command; its other fields keep their defaults.
Permission command_permission(std::string identifier, std::string_view command, bool allow) {
  Permission p;
  p.identifier = std::move(identifier);
  (allow ? p.allowed_commands : p.denied_commands).emplace_back(command);
  return p;
}

}  // namespace

// Splits at the last colon so that keys containing colons stay whole: "core:path:default" gives
// key "core:path" and identifier "default", and "allow-open-url" gives an empty key.
Reference split_reference(std::string_view reference) {
  auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {std::string(), std::string(reference)};
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

// e.g. "open_url" gives "allow-open-url", the identifier build stores in the opener set.
std::string allow_identifier(std::string_view command) { return dashed("allow-", command); }
std::string deny_identifier(std::string_view command) { return dashed("deny-", command); }

// Strips only a leading "core:": "core:window" gives "window", while "core" and "opener" come back
// unchanged.
std::string_view set_name_of_key(std::string_view key) {
  constexpr std::string_view core = "core:";
  return key.starts_with(core) ? key.substr(core.size()) : key;
}

PermissionCatalogue PermissionCatalogue::build() {
  PermissionCatalogue catalogue;
  // One manifest per row, added under the row's key. With kSets strictly ordered, no emplace is
  // dropped.
  for (const SetTable& table : kSets) {
    CommandSetManifest manifest;
    for (std::string_view command : table.commands) {
      auto allow = allow_identifier(command);
      auto deny = deny_identifier(command);
      // Both identifiers per command, e.g. allow-emit and deny-emit in the event set, each holding
      // that one command.
      manifest.permissions.emplace(allow, command_permission(allow, command, true));
      manifest.permissions.emplace(deny, command_permission(deny, command, false));
    }
    // The group's identifier is "default", its second field stays empty, and its members are
    // filled in below.
    PermissionSet defaults{std::string(kDefaultSetIdentifier), std::string(), {}};
    // Members are stored as bare identifiers, so resolving them uses the group's own key as
    // context.
    for (std::string_view command : table.default_commands) defaults.members.push_back(allow_identifier(command));
    // References are copied as written; a keyed one such as "core:window:default" points into
    // another set.
    for (std::string_view reference : table.default_references) defaults.members.emplace_back(reference);
    manifest.default_set = std::move(defaults);
    catalogue.sets_.emplace(std::string(table.key), std::move(manifest));
  }

  // A permission with no commands. It adds the four default URL patterns as allowed scope values
  // of the opener set, each as {"url": pattern}.
  Permission urls;
  urls.identifier = std::string(kDefaultUrlsPermission);
  urls.allowed_scope.emplace();
  for (std::string_view pattern : kDefaultUrls)
    urls.allowed_scope->push_back(ScopeValue{{"url", std::string(pattern)}});
  // Relies on the loop above having added a row keyed "opener".
  auto& opener = catalogue.sets_.find("opener")->second;
  opener.permissions.emplace(urls.identifier, std::move(urls));
  return catalogue;
}

// Exact key match. The pointer refers into sets_ and stays usable while the catalogue lives
// unchanged.
const CommandSetManifest* PermissionCatalogue::find_set(std::string_view key) const {
  auto it = sets_.find(key);
  return it == sets_.end() ? nullptr : &it->second;
}

namespace {

// The set a reference points into: its own key, or the context for a bare one.
std::string_view reference_key(const Reference& ref, std::string_view context_key) {
  // A reference without a key resolves inside the set it appears in, e.g. "allow-emit" within
  // "core:event".
  return ref.key.empty() ? context_key : std::string_view(ref.key);
}

}  // namespace

// For "core:event:allow-emit" the key "core:event" is used whatever context_key is. Null comes
// back when either the set or the identifier is unknown.
const Permission* PermissionCatalogue::find_permission(std::string_view reference, std::string_view context_key) const {
  auto ref = split_reference(reference);
  const CommandSetManifest* set = find_set(reference_key(ref, context_key));
  if (!set) return nullptr;
  auto it = set->permissions.find(ref.identifier);
  return it == set->permissions.end() ? nullptr : &it->second;
}

const PermissionSet* PermissionCatalogue::find_permission_set(std::string_view reference,
                                                              std::string_view context_key) const {
  auto ref = split_reference(reference);
  const CommandSetManifest* set = find_set(reference_key(ref, context_key));
  if (!set) return nullptr;
  // A set without a default group gives null for "default" rather than searching its named groups.
  if (ref.identifier == kDefaultSetIdentifier) return set->default_set ? &*set->default_set : nullptr;
  // Any other identifier is looked for only in named_sets, to which build adds nothing.
  auto it = set->named_sets.find(ref.identifier);
  return it == set->named_sets.end() ? nullptr : &it->second;
}

std::expected<std::vector<ResolvedPermission>, std::string> PermissionCatalogue::resolve(
    std::string_view reference, std::string_view context_key) const {
  // Fresh output and path on each call; on failure the partly filled list is dropped and only the
  // message is returned.
  std::vector<ResolvedPermission> out;
  std::vector<std::string> path;
  if (auto done = resolve_into(reference, context_key, out, path); !done) return std::unexpected(done.error());
  return out;
}

// Depth-first: appends permissions to out in member order, while path holds the "key:identifier"
// of each group on the current descent.
std::expected<void, std::string> PermissionCatalogue::resolve_into(std::string_view reference,
                                                                   std::string_view context_key,
                                                                   std::vector<ResolvedPermission>& out,
                                                                   std::vector<std::string>& path) const {
  auto ref = split_reference(reference);
  std::string key(reference_key(ref, context_key));
  // An unknown key fails at once, e.g. "nope:default" gives "unknown permission set key nope in
  // nope:default".
  if (!find_set(key)) return std::unexpected("unknown permission set key " + key + " in " + std::string(reference));

  // A permission and a group may share an identifier only through "default",
  // which always names the group.
  if (ref.identifier != kDefaultSetIdentifier) {
    // A plain identifier that names a permission resolves to it directly, ahead of any named group
    // with the same identifier.
    if (const Permission* p = find_permission(ref.identifier, key)) {
      // Results are not deduplicated: a permission reached through two groups appears twice in
      // out.
      out.push_back({key, p});
      return {};
    }
  }
  const PermissionSet* group = find_permission_set(ref.identifier, key);
  if (!group) return std::unexpected("unknown permission " + std::string(reference));

  std::string full = key + ":" + ref.identifier;
  // e.g. while "core:default" expands "core:path:default", path is ["core:default",
  // "core:path:default"]. A member leading back to either fails instead of recursing forever.
  if (std::find(path.begin(), path.end(), full) != path.end())
    return std::unexpected("permission set " + full + " refers to itself");
  path.push_back(full);
  for (const std::string& member : group->members) {
    // Members take this group's key as context, so bare members stay in its set. The first failing
    // member ends the whole resolve.
    if (auto done = resolve_into(member, key, out, path); !done) return done;
  }
  // Popped only after every member succeeds, so one group reached again through a later sibling is
  // not taken for a cycle.
  path.pop_back();
  return {};
}

}  // namespace panelwright::config
