#pragma once
// The permission gate: judges every page call by the calling window, web view
// and origin before a plugin, a built-in set or the command router sees it.
//
// A plugin command ("plugin:SET|COMMAND") needs a grant of the permission table
// for that caller; any other name is one of the program's own commands, which
// carry no key and are admitted only for the capability's window and origins.
// A refused call is rejected with "Command " + invoked name + " not allowed by
// ACL". An admitted plugin command then goes to its set, where the shell
// answers an unknown set or command ("plugin SET not found", "Command COMMAND
// not found"); an admitted own command goes to the command router.

#include "platform/ipc/ipc.hpp"
#include "src/config/permission_authority.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace panelwright::config {

// The caller's origin as the shell classified the calling frame: its own
// content, or a remote page with the frame's full URL.
CallerOrigin caller_origin(const ipc::CallContext& context);

class PermissionGate final : public ipc::Gate {
 public:
  explicit PermissionGate(std::shared_ptr<const PermissionAuthority> authority);
  // Called on the GTK main thread for every page call; takes the authority's
  // lock briefly and compiles nothing.
  std::optional<std::string> refuse(const ipc::CallContext& context, std::string_view command) const override;

  const std::shared_ptr<const PermissionAuthority>& authority() const { return authority_; }

 private:
  std::shared_ptr<const PermissionAuthority> authority_;
};

}  // namespace panelwright::config
