/*
 * Keeps Responder's answer-once rule: all copies share one State whose atomic flag lets a single
 * answer through to the sink, and the State's destructor rejects the call when no copy answered
 * it.
 */
#include "platform/ipc/ipc.hpp"

namespace panelwright::ipc {

struct Responder::State {
  Sink sink;
  std::atomic<bool> done{false};
  bool deliver(Answer answer) {
    // exchange tests and sets in one atomic step, so of two threads answering at once only one
    // sees false and delivers; every later call returns false.
    if (done.exchange(true)) return false;
    // With an empty sink the call still counts as answered; the answer is simply dropped.
    if (sink) sink(std::move(answer));
    return true;
  }
  ~State() {
    // Runs when the last Responder copy is destroyed, so an unanswered page call is rejected
    // rather than left pending.
    if (!done.load()) deliver(Answer{false, json::quoted("the command ended without an answer")});
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

bool Responder::resolve(std::string json_text) const {
  // A default-constructed Responder has no state; every answer on it returns false and nothing is
  // delivered.
  return state_ && state_->deliver(Answer{true, std::move(json_text)});
}

bool Responder::reject(std::string_view error_text) const {
  return state_ && state_->deliver(Answer{false, json::quoted(error_text)});
}

bool Responder::reject_value(const json::Value& error) const {
  auto text = json::write(error);
  // When json::write refuses the value, a fixed error string is sent instead, so the call is still
  // rejected.
  return state_ && state_->deliver(Answer{false, text ? *text : json::quoted("unwritable error value")});
}

bool Responder::answered() const { return state_ && state_->done.load(); }

std::string command_not_found_text(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not found";
  return text;
}

void reject_command_not_found(const Responder& responder, std::string_view name) {
  responder.reject(command_not_found_text(name));
}

}  // namespace panelwright::ipc
