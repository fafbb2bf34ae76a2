#pragma once
// The invoke channel's protocol, apart from the toolkit: how a page call is
// written on its way in, how its answer and the page's events are written on
// their way out, the queue that carries events from any thread to the main
// thread, and the dispatch of an admitted call to a set or the invoke handler.
// Nothing here touches GTK or WebKit.

#include "platform/ipc/ipc.hpp"
#include "platform/shell/shell.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace panelwright::shell::channel {

// A fresh invoke key for this run: 32 lowercase hex digits from the system's
// random source.
std::string random_key();

// One page call as it arrived, with its key already checked.
struct Call {
  bool top_frame = false;
  std::string url;  // the calling frame's address
  std::string command;
  json::Payload payload;
  // When set, the call's arguments could not be taken (they nest too deep):
  // the call is rejected with this text once the gate has admitted it.
  std::optional<std::string> unreadable;
};

// Reads one message as the bridge posts it: "T" (the top-frame flag, "1" or
// "0"), the frame's URL, "\n", then the page API's text: the invoke key, "\n",
// the command name as a JSON string, "\n", then "a" and the arguments' JSON
// text, "b" and the call's bytes in base64, or "d" alone when the page API
// found the arguments nested deeper than json::kMaxInputDepth. Nothing when
// the message is malformed or does not carry `key`: such a call is dropped
// unanswered.
std::optional<Call> read_call(std::string_view message, std::string_view key);

// The text the bridge hands back to the page API: "1" (resolved) or "0"
// (rejected), then the answer's JSON text.
std::string answer_text(const ipc::Answer& answer);

// Memory that events may hold while they wait for the pages: everything
// emitted and not yet handed to a web view, over all windows.
inline constexpr std::size_t kMaxPendingEventBytes = std::size_t{64} << 20;

struct PendingEvent {
  std::string name;
  std::string payload;                // one JSON text
  std::optional<std::string> target;  // a window label, or every window
};

// What the queue counts for one event: its texts and a fixed overhead.
std::size_t event_cost(const std::string& name, const std::string& payload);

// Appends one event to a batch as the page API reads it: name U+001E payload,
// with U+001E between events. Fails (and leaves `batch` alone) when either
// text holds U+001E or is not UTF-8; the page could read neither.
bool append_event(std::string& batch, const std::string& name, const std::string& payload);

// Events on their way from any thread to the main thread. The first event
// after a drain schedules the next one, so every event that is ready when the
// main loop gets to it goes out in that one turn. Past kMaxPendingEventBytes a
// new event is dropped and counted; the count is reported on standard error,
// once, when events are taken again. Thread-safe.
class EventQueue {
 public:
  // `schedule` is called (outside the lock, on the pushing thread) when a
  // drain is due.
  explicit EventQueue(std::function<void()> schedule) : schedule_(std::move(schedule)) {}

  void push(PendingEvent event);
  // Everything queued so far, in order; the next push schedules a new drain.
  std::deque<PendingEvent> take();
  // Events taken from the queue stay counted until they are handed to a web
  // view (release) or copied to more than one window (hold).
  void hold(std::size_t bytes);
  void release(std::size_t bytes);
  // Later pushes do nothing.
  void close();

 private:
  std::function<void()> schedule_;
  std::mutex mutex_;
  std::deque<PendingEvent> events_;
  std::size_t held_ = 0;
  std::uint64_t dropped_ = 0;
  bool scheduled_ = false;
  bool closed_ = false;
};

// Hands an admitted call on: "plugin:SET|COMMAND" to the set SET of `sets`
// ("plugin SET not found", "Command COMMAND not found" when the set gives the
// call back), any other name to `handler` ("Command NAME not found" when it
// gives the call back or is empty). An exception from either, thrown before or
// after it took the call, rejects the call with "the command failed: " and the
// exception's text, or "the command failed" for an exception that is not a
// std::exception; an answer the receiver gave before it threw stands.
void dispatch(const std::map<std::string, std::shared_ptr<ipc::Plugin>, std::less<>>& sets,
              const InvokeHandler& handler, ipc::InvokeRequest request);

}  // namespace panelwright::shell::channel
