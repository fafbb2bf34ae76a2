/*
 * Answers the page's calls by command name. greet is answered inline. Other known names are found
 * in the command-task table and run as spawned runtime tasks. invoke rejects any other name as not
 * found.
 */
#include "src/router.hpp"

#include "src/command_tasks.hpp"
#include "src/records.hpp"

namespace panelwright {
namespace {

constexpr std::string_view kGreet = "greet";

void answer_greet(const ipc::InvokeRequest& request) {
  // A name that is not a string rejects the call with take_argument's text naming greet; otherwise
  // the answer is a JSON string of "Hello, ", the name and the fixed closing.
  auto name = take_argument(kGreet, "name", request.payload, read_borrowed_string);
  if (!name) {
    request.responder.reject(name.error());
    return;
  }
  std::string greeting = "Hello, ";
  greeting += *name;
  greeting += kGreetingClosing;
  request.responder.resolve(json::quoted(greeting));
}

}  // namespace

ipc::Unclaimed route_command(ipc::InvokeRequest request) {
  const std::string_view name = request.command;
  if (name == kGreet) {
    answer_greet(request);
    return ipc::kTaken;
  }
  const CommandTask* command = find_command_task(name);
  if (command == nullptr) return request;
  // The request is moved into the task only after the lookup succeeds, so an unknown name gives
  // back a request that still owns its responder.
  runtime::spawn(command_task(*command, std::move(request)), std::string(command_task_name(*command)));
  return ipc::kTaken;
}

void invoke(ipc::InvokeRequest request) {
  if (auto unclaimed = route_command(std::move(request)))
    ipc::reject_command_not_found(unclaimed->responder, unclaimed->command);
}

}  // namespace panelwright
