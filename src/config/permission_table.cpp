/*
 * Builds the permission table from the capability. Each permission reference is resolved through
 * the catalogue to single permissions. Their allowed and denied commands each get one grant per
 * origin, with freshly compiled patterns, and their scope entries collect under their set's name.
 * The same per-origin grants, built once more, become the rules for the program's own commands.
 */
#include "src/config/permission_table.hpp"

namespace panelwright::config {

bool CommandGrant::matches(std::string_view window_label, std::string_view webview_label,
                           const CallerOrigin& caller) const {
  // The origin is checked first. Then any one matching web-view pattern is enough, and window
  // patterns are tried only when none of those match.
  if (!origin.matches(caller)) return false;
  for (const LabelPattern& p : webview_patterns)
    if (p.matches(webview_label)) return true;
  for (const LabelPattern& p : window_patterns)
    if (p.matches(window_label)) return true;
  return false;
}

std::string command_key(std::string_view set_key, std::string_view command) {
  std::string_view name = set_name_of_key(set_key);
  std::string key;
  // Eight covers "plugin:" (seven bytes) and "|", so ("shell", "open") gives "plugin:shell|open",
  // 17 bytes.
  key.reserve(8 + name.size() + command.size());
  key.append("plugin:").append(name).push_back('|');
  key.append(command);
  return key;
}

std::expected<Capability, std::string> main_capability(std::string_view designer_url) {
  auto designer = literal_origin_text(designer_url);
  // A designer address that is not a URL fails the whole capability before anything is filled in.
  if (!designer) return std::unexpected(designer.error());
  Capability c;
  c.windows = {"main"};
  c.local = true;
  c.remote_urls = {std::string(kLocalDesignerUrl), std::move(*designer)};
  c.permissions = {"core:default", "mqtt:default", "opener:default", "shell:default", "shell:allow-open"};
  return c;
}

namespace {

std::expected<std::vector<LabelPattern>, std::string> compile_labels(const std::vector<std::string>& texts) {
  std::vector<LabelPattern> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    auto p = LabelPattern::compile(text);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// One grant per origin of the capability, each with its own compiled patterns.
std::expected<std::vector<CommandGrant>, std::string> grants_of(const Capability& capability) {
  std::vector<CommandGrant> grants;
  // Compiles the capability's labels again for every origin, so each grant holds its own compiled
  // patterns; the first text that fails to compile stops everything.
  auto add = [&](OriginRule origin) -> std::expected<void, std::string> {
    auto windows = compile_labels(capability.windows);
    if (!windows) return std::unexpected(windows.error());
    auto webviews = compile_labels(capability.webviews);
    if (!webviews) return std::unexpected(webviews.error());
    grants.push_back(CommandGrant{std::nullopt, std::move(*windows), std::move(*webviews), std::move(origin)});
    return {};
  };
  // The local rule comes first, then the remote texts in stored order; this fixes the order of
  // each key's grants.
  if (capability.local) {
    if (auto r = add(OriginRule::local()); !r) return std::unexpected(r.error());
  }
  for (const std::string& text : capability.remote_urls) {
    auto rule = OriginRule::remote(text);
    if (!rule) return std::unexpected(rule.error());
    if (auto r = add(std::move(*rule)); !r) return std::unexpected(r.error());
  }
  return grants;
}

std::expected<void, std::string> add_grants(GrantMap& map, std::string key, const Capability& capability) {
  auto grants = grants_of(capability);
  if (!grants) return std::unexpected(grants.error());
  // operator[] makes an empty list for a new key and appends otherwise, so a command reached
  // through two references holds two sets of grants.
  auto& list = map[std::move(key)];
  for (CommandGrant& g : *grants) list.push_back(std::move(g));
  return {};
}

}  // namespace

std::expected<PermissionTable, std::string> resolve_capability(const Capability& capability,
                                                               const PermissionCatalogue& catalogue) {
  PermissionTable table;
  for (const std::string& reference : capability.permissions) {
    auto resolved = catalogue.resolve(reference);
    if (!resolved) return std::unexpected(resolved.error());
    for (const ResolvedPermission& rp : *resolved) {
      const Permission& p = *rp.permission;
      for (const std::string& command : p.allowed_commands)
        if (auto r = add_grants(table.allowed, command_key(rp.set_key, command), capability); !r)
          return std::unexpected(r.error());
      for (const std::string& command : p.denied_commands)
        if (auto r = add_grants(table.denied, command_key(rp.set_key, command), capability); !r)
          return std::unexpected(r.error());
      if (p.allowed_scope || p.denied_scope) {
        // Scope entries are keyed by set name, not by command, and append in resolution order, so
        // every permission of a set adds to the same lists.
        auto& scope = table.global_scopes[std::string(set_name_of_key(rp.set_key))];
        if (p.allowed_scope) scope.allow.insert(scope.allow.end(), p.allowed_scope->begin(), p.allowed_scope->end());
        if (p.denied_scope) scope.deny.insert(scope.deny.end(), p.denied_scope->begin(), p.denied_scope->end());
      }
    }
  }
  // Built regardless of the permissions: a capability with no local flag and no remote URLs leaves
  // own_commands empty.
  auto own = grants_of(capability);
  if (!own) return std::unexpected(own.error());
  table.own_commands = std::move(*own);
  return table;
}

}  // namespace panelwright::config
