#pragma once
// The permission gate: judges every page call before a plugin, a built-in set or
// the command router sees it, by the calling window, web view and origin.
//
// A plugin command ("plugin:SET|COMMAND") needs a grant of the permission table;
// then the set must be registered and know the command. Any other name is one
// of the program's own commands, admitted only for the capability's window and
// origins. Refusal texts:
//   "Command " + invoked name + " not allowed by ACL"
//   "plugin " + set name + " not found"
//   "Command " + command name + " not found"

#include "platform/ipc/ipc.hpp"
#include "src/config/permission_authority.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace panelwright::config {

// What the running application offers under a set name.
enum class SetStatus { Known, NoSuchSet, NoSuchCommand };
using CommandSetLookup = std::function<SetStatus(std::string_view set_name, std::string_view command)>;

// A plugin command key split: the set name is the text between "plugin:" and
// the first "|" (all of the rest when there is none), the command the text after
// that "|" up to the next "|" or the end.
struct PluginCommand {
  std::string_view set_name;
  std::string_view command;
};
std::optional<PluginCommand> split_plugin_command(std::string_view invoked);

// Judges one call. Returns the refusal text, or nothing when the call may go on.
// `sets` answers which sets and commands exist; when empty every admitted
// plugin command is taken as known.
std::optional<std::string> judge_call(const PermissionAuthority& authority, const CommandSetLookup& sets,
                                      std::string_view invoked, std::string_view window_label,
                                      std::string_view webview_label, const CallerOrigin& caller);

// The caller's origin as the shell classified the calling frame.
CallerOrigin caller_origin(const ipc::CallContext& context);

class PermissionGate final : public ipc::Gate {
 public:
  PermissionGate(std::shared_ptr<const PermissionAuthority> authority, CommandSetLookup sets);
  // Called on the GTK main thread; takes the authority's lock briefly.
  std::optional<std::string> refuse(const ipc::CallContext& context, std::string_view command) const override;

 private:
  std::shared_ptr<const PermissionAuthority> authority_;
  CommandSetLookup sets_;
};

}  // namespace panelwright::config
