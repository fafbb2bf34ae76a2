/*
 * Turns a page call's context into a caller origin, then asks the shared permission authority
 * whether that window, web view and origin may run the named command, returning nothing to admit
 * or a refusal text.
 */
#include "src/config/permission_gate.hpp"

namespace panelwright::config {

CallerOrigin caller_origin(const ipc::CallContext& context) {
  return context.local ? CallerOrigin::local_content() : CallerOrigin::remote(context.origin_url);
}

PermissionGate::PermissionGate(std::shared_ptr<const PermissionAuthority> authority)
    : authority_(std::move(authority)) {}

std::optional<std::string> PermissionGate::refuse(const ipc::CallContext& context, std::string_view command) const {
  CallerOrigin caller = caller_origin(context);
  auto grants = authority_->find_grants(command, context.window_label, context.webview_label, caller);
  // A "plugin:" name is admitted only when the authority returns grants for it; any other name is
  // judged by admits_own_command alone, whatever the lookup returned.
  bool admitted = command.starts_with("plugin:")
                      ? grants.has_value()
                      : authority_->admits_own_command(context.window_label, context.webview_label, caller);
  if (admitted) return std::nullopt;
  std::string text = "Command ";
  text.append(command).append(" not allowed by ACL");
  return text;
}

}  // namespace panelwright::config
