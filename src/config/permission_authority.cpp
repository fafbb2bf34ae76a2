/*
 * Builds the program's PermissionAuthority and answers the gate's two questions about a page call.
 * build compiles the catalogue, resolves main_capability for the designer address through it, and
 * wraps both in one shared authority. find_grants and admits_own_command then look up the resolved
 * table under the authority's mutex.
 */
#include "src/config/permission_authority.hpp"

namespace panelwright::config {

PermissionAuthority::PermissionAuthority(PermissionCatalogue catalogue, PermissionTable table)
    : catalogue_(std::move(catalogue)), table_(std::move(table)) {}

std::expected<std::shared_ptr<PermissionAuthority>, std::string> PermissionAuthority::build(
    std::string_view designer_url) {
  auto catalogue = PermissionCatalogue::build();
  auto capability = main_capability(designer_url);
  if (!capability) return std::unexpected(capability.error());
  // Resolution runs against the fresh catalogue before either is moved in, so a bad reference
  // fails start-up rather than a later call.
  auto table = resolve_capability(*capability, catalogue);
  if (!table) return std::unexpected(table.error());
  return std::make_shared<PermissionAuthority>(std::move(catalogue), std::move(*table));
}

namespace {

bool any_matches(const std::vector<CommandGrant>& grants, std::string_view window_label, std::string_view webview_label,
                 const CallerOrigin& caller) {
  // The first matching grant decides; an empty list admits nothing.
  for (const CommandGrant& g : grants)
    if (g.matches(window_label, webview_label, caller)) return true;
  return false;
}

}  // namespace

std::optional<std::vector<CommandGrant>> PermissionAuthority::find_grants(std::string_view command,
                                                                          std::string_view window_label,
                                                                          std::string_view webview_label,
                                                                          const CallerOrigin& caller) const {
  std::lock_guard lock(mutex_);
  // Denials are checked first and by origin alone: a matching denial refuses the command for every
  // window and web view.
  if (auto denied = table_.denied.find(command); denied != table_.denied.end()) {
    for (const CommandGrant& g : denied->second)
      if (g.origin.matches(caller)) return std::nullopt;
  }
  auto allowed = table_.allowed.find(command);
  if (allowed == table_.allowed.end()) return std::nullopt;
  std::vector<CommandGrant> kept;
  // Every matching grant is kept, not just the first, so the scopes of all of them can be joined
  // for the call.
  for (const CommandGrant& g : allowed->second)
    if (g.matches(window_label, webview_label, caller)) kept.push_back(g);
  if (kept.empty()) return std::nullopt;
  return kept;
}

bool PermissionAuthority::admits_own_command(std::string_view window_label, std::string_view webview_label,
                                             const CallerOrigin& caller) const {
  std::lock_guard lock(mutex_);
  return any_matches(table_.own_commands, window_label, webview_label, caller);
}

}  // namespace panelwright::config
