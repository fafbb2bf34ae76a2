#pragma once
// The event set ("plugin:event|listen", "unlisten", "emit", "emit_to"): the
// page's listeners by window and event name, and events the page emits to
// every listening window or to one. Main thread only.

#include "platform/ipc/ipc.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace panelwright::shell::sets {

// What the event set needs of the shell.
class EventHub {
 public:
  virtual ~EventHub() = default;
  // Adds a listener for `event` to the window labelled `window`; gives its id.
  virtual std::uint64_t listen(std::string_view window, const std::string& event) = 0;
  virtual void unlisten(std::string_view window, const std::string& event, std::uint64_t id) = 0;
  // Sends an event to every window listening to `event`, or only to the
  // windows labelled `*target`.
  virtual void emit(const std::string& event, const std::string& payload, const std::string* target) = 0;
};

// The commands of the event set, in byte order.
inline constexpr std::array<std::string_view, 4> kEventCommands{"emit", "emit_to", "listen", "unlisten"};

// The set over `hub`, which must outlive it.
std::shared_ptr<ipc::Plugin> make_event_set(EventHub& hub);

}  // namespace panelwright::shell::sets
