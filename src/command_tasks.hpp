#pragma once
// The tasks of the page commands other than greet: each takes the
// shared DatabasePool (database commands only), then its arguments from the
// call's JSON in a fixed order, awaits its body and answers the call.

#include "platform/ipc/ipc.hpp"
#include "platform/runtime/runtime.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace panelwright {

// One row of the command table; lives for the whole run.
struct CommandTask;

// The command with exactly this name, or null when no row of the table has it.
const CommandTask* find_command_task(std::string_view name);
std::string_view command_task_name(const CommandTask& command);

// Runs one call of `command` and answers `request.responder` exactly once:
// success with the answer's JSON text, or rejection with a JSON string holding
// the error text (an argument error, the body's error text unchanged, or the
// text of an unexpected fault of the body). Never throws; runs on the runtime's
// workers and may move between them while the body waits.
runtime::Task<void> command_task(const CommandTask& command, ipc::InvokeRequest request);

// A call's outcome: the JSON text it resolves with, or the error text it is
// rejected with.
using CommandOutcome = std::expected<std::string, std::string>;

// Awaits `work` and answers `responder` with its outcome. An exception that
// escapes `work` is answered as an error naming `command` and the fault, so a
// fault inside a body never leaves the call pending and never ends the process.
// Never throws.
runtime::Task<void> answer_guarded(std::string_view command, runtime::Task<CommandOutcome> work,
                                   ipc::Responder responder);

// The rejection of a database command that runs while no DatabasePool is stored
// in the application state; names the parameter `state` and the command.
std::string state_not_managed_text(std::string_view command);

}  // namespace panelwright
