/*
 * Answers the four event commands by checking the event name, then listening, unlistening or
 * emitting through the EventHub the set was built over. Once a command name is found in
 * kEventCommands the call is taken, and every error is sent through the responder, so no event
 * call falls through to another set.
 */
#include "platform/shell/sets/event.hpp"

#include "platform/shell/sets/common.hpp"
#include "platform/shell/shell.hpp"

#include <algorithm>
#include <optional>

namespace panelwright::shell::sets {

namespace {

// Accepts only ASCII letters, digits and `-`, `/`, `:` and `_`; an empty name fails, so
// "app:ready" passes and "app ready" does not.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

constexpr std::string_view kInvalidEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

class EventSet final : public ipc::Plugin {
 public:
  explicit EventSet(EventHub& hub) : hub_(hub) {}
  std::string name() const override { return "event"; }

  ipc::Unclaimed handle(std::string_view command, ipc::InvokeRequest request) override {
    if (std::ranges::find(kEventCommands, command) == kEventCommands.end()) return request;
    Args args(request, command);
    auto event = args.string("event");
    if (!event) {
      request.responder.reject(event.error());
      return ipc::kTaken;
    }
    // The name is checked before the commands are told apart, so emit and unlisten refuse exactly
    // the names that listen refuses.
    if (!valid_event_name(*event)) {
      request.responder.reject(args.error("event", kInvalidEventName));
      return ipc::kTaken;
    }
    const auto& window = request.context.window_label;
    if (command == "listen") {
      request.responder.resolve(std::to_string(hub_.listen(window, *event)));
      return ipc::kTaken;
    }
    if (command == "unlisten") {
      auto value = args.required("eventId");
      // A failed required read and a failed unsigned conversion land in one branch; a failed read
      // keeps its own error, while a value of the wrong type gets a type error.
      auto id = value ? json::as_unsigned(**value) : std::nullopt;
      if (!id) {
        request.responder.reject(value ? args.type_error("eventId", **value, "u32") : value.error());
        return ipc::kTaken;
      }
      hub_.unlisten(window, *event, *id);
      request.responder.resolve("null");
      return ipc::kTaken;
    }
    json::Value payload;
    // An absent or null payload leaves the default-constructed value in place.
    if (const auto* given = args.find("payload")) payload = *given;
    auto text = json::write(payload);
    if (!text) {
      request.responder.reject(text.error());
      return ipc::kTaken;
    }
    std::optional<std::string> target;
    if (command == "emit_to") {
      // A window label, {"kind": ..., "label": "..."}, or {"kind": "Any"} for every window.
      const auto* given = args.find("target");
      auto member = [given](const char* key) -> std::optional<std::string> {
        if (!given || !given->is_object()) return std::nullopt;
        auto it = given->find(key);
        if (it == given->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      // A plain string is the label; otherwise an object's string "label" wins whatever its kind,
      // and only {"kind": "Any"} leaves the target empty. An absent target, or one like {"kind":
      // "Window"} with no label, is refused.
      if (given && given->is_string()) {
        target = given->get<std::string>();
      } else if (auto label = member("label")) {
        target = std::move(*label);
      } else if (member("kind") != "Any") {
        request.responder.reject(args.error("target", "expected a window label or {kind, label}"));
        return ipc::kTaken;
      }
    }
    // The call is answered before the hub sends the event; an empty target is passed as null,
    // which means every listening window.
    request.responder.resolve("null");
    hub_.emit(*event, *text, target ? &*target : nullptr);
    return ipc::kTaken;
  }

 private:
  EventHub& hub_;
};

}  // namespace

std::shared_ptr<ipc::Plugin> make_event_set(EventHub& hub) { return std::make_shared<EventSet>(hub); }

}  // namespace panelwright::shell::sets
