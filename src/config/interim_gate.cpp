/*
 * Decides whether OriginGate lets a page call through. The caller must be the window labelled
 * "main" from an accepted origin, and a command starting with "plugin:" must also equal one of
 * seven listed names. Every refusal carries the ACL message.
 */
#include "src/config/interim_gate.hpp"

#include <array>

namespace panelwright::config {

namespace {

constexpr std::array<std::string_view, 7> kAdmittedPluginCommands = {
    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",    "plugin:event|emit_to",
    "plugin:app|identifier", "plugin:app|name",     "plugin:app|version",
};

}  // namespace

std::string not_allowed_by_acl(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::optional<std::string> OriginGate::refuse(const ipc::CallContext& context, std::string_view command) const {
  bool origin_ok = context.local || context.origin_url.starts_with("https://localhost:8080/") ||
                   context.origin_url.starts_with(designer_url_);
  bool admitted = context.window_label == "main" && origin_ok;
  // Other commands pass on window and origin alone, while plugin names are compared exactly, e.g.
  // "plugin:app|version".
  if (admitted && command.starts_with("plugin:")) {
    admitted = false;
    for (auto c : kAdmittedPluginCommands) admitted = admitted || c == command;
  }
  if (admitted) return std::nullopt;
  return not_allowed_by_acl(command);
}

}  // namespace panelwright::config
