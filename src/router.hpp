#pragma once
// The program's own page commands, reached by name: the router and the invoke
// entry that the web-view shell calls once a call has passed the permission
// gate. Nothing here touches GTK.

#include "platform/ipc/ipc.hpp"

#include <string>
#include <string_view>

namespace panelwright {

// The fixed sentence that follows the name in greet's answer.
inline constexpr std::string_view kGreetingClosing = "! PanelWright is ready to work with your plates.";

// Decides from the command name alone whether `request` is one of the program's
// seventeen commands (exact, case-sensitive byte equality), by the ownership
// rule of ipc::Unclaimed.
// - Known name: takes the call and returns ipc::kTaken. `greet` is answered
//   before this returns, on the calling thread; every other command is started
//   as a detached task on the runtime, which answers it later.
// - Unknown name: gives the request back, unanswered and untouched; the caller
//   answers it, normally with ipc::reject_command_not_found.
// Never blocks; may be called from any thread.
ipc::Unclaimed route_command(ipc::InvokeRequest request);

// The invoke entry for the program's own commands: routes the call, and rejects
// it as not found when no command has its name. The call is answered exactly
// once through its responder, from whichever thread finishes it; this function
// assumes nothing about the calling thread and returns without waiting for the
// answer.
void invoke(ipc::InvokeRequest request);

}  // namespace panelwright
