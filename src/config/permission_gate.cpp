#include "src/config/permission_gate.hpp"

namespace panelwright::config {

namespace {
constexpr std::string_view kPluginPrefix = "plugin:";

std::string not_allowed(std::string_view name) {
  std::string text = "Command ";
  text.append(name).append(" not allowed by ACL");
  return text;
}
}  // namespace

std::optional<PluginCommand> split_plugin_command(std::string_view invoked) {
  if (!invoked.starts_with(kPluginPrefix)) return std::nullopt;
  std::string_view rest = invoked.substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return PluginCommand{rest, {}};
  std::string_view command = rest.substr(bar + 1);
  return PluginCommand{rest.substr(0, bar), command.substr(0, command.find('|'))};
}

std::optional<std::string> judge_call(const PermissionAuthority& authority, const CommandSetLookup& sets,
                                      std::string_view invoked, std::string_view window_label,
                                      std::string_view webview_label, const CallerOrigin& caller) {
  auto grants = authority.find_grants(invoked, window_label, webview_label, caller);
  if (auto plugin = split_plugin_command(invoked)) {
    if (!grants) return not_allowed(invoked);
    switch (sets ? sets(plugin->set_name, plugin->command) : SetStatus::Known) {
      case SetStatus::Known:
        return std::nullopt;
      case SetStatus::NoSuchSet:
        return "plugin " + std::string(plugin->set_name) + " not found";
      case SetStatus::NoSuchCommand:
        return "Command " + std::string(plugin->command) + " not found";
    }
    return std::nullopt;
  }
  if (!authority.admits_own_command(window_label, webview_label, caller)) return not_allowed(invoked);
  return std::nullopt;
}

CallerOrigin caller_origin(const ipc::CallContext& context) {
  return context.local ? CallerOrigin::local_content() : CallerOrigin::remote(context.origin_url);
}

PermissionGate::PermissionGate(std::shared_ptr<const PermissionAuthority> authority, CommandSetLookup sets)
    : authority_(std::move(authority)), sets_(std::move(sets)) {}

std::optional<std::string> PermissionGate::refuse(const ipc::CallContext& context, std::string_view command) const {
  return judge_call(*authority_, sets_, command, context.window_label, context.webview_label,
                    caller_origin(context));
}

}  // namespace panelwright::config
