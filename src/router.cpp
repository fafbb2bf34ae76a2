#include "src/router.hpp"

#include "src/command_tasks.hpp"
#include "src/records.hpp"

namespace panelwright {
namespace {

constexpr std::string_view kGreet = "greet";
// The shortest and the longest command names, in bytes.
constexpr std::size_t kShortestName = 5;
constexpr std::size_t kLongestName = 27;

void answer_greet(const ipc::InvokeRequest& request) {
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

bool route_command(ipc::InvokeRequest request) {
  const std::string_view name = request.command;
  if (name.size() < kShortestName || name.size() > kLongestName) return false;
  if (name == kGreet) {
    answer_greet(request);
    return true;
  }
  const CommandTask* command = find_command_task(name);
  if (command == nullptr) return false;
  runtime::spawn(command_task(*command, std::move(request)), std::string(command_task_name(*command)));
  return true;
}

void invoke(ipc::InvokeRequest request) {
  ipc::Responder responder = request.responder;
  std::string name = request.command;
  if (!route_command(std::move(request))) ipc::reject_command_not_found(responder, name);
}

}  // namespace panelwright
