#pragma once
// The invoke channel's protocol, apart from the toolkit: how a page call is
// written on its way in, how its answer and the page's events are written on
// their way out, the queue that carries events from any thread to the main
// thread with the memory they hold, and the dispatch of an admitted call to a
// set or the invoke handler.
// Nothing here touches GTK or WebKit.

#include "platform/ipc/ipc.hpp"
#include "platform/shell/shell.hpp"

#include <atomic>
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
#include <utility>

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

// What the queue counts for one event: its texts and a fixed overhead.
std::size_t event_cost(const std::string& name, const std::string& payload);

class EventBudget;

// One event's share (or one batch's) of the memory events may hold. It goes
// with the event from the queue to the window's batch and is given back when
// it is destroyed, so an event that is dropped, refused, forgotten or handed
// to the page gives back its memory whichever way it leaves. Move-only; an
// empty charge holds nothing. Charges may be moved and destroyed on any thread.
class EventCharge {
 public:
  EventCharge() = default;
  EventCharge(EventCharge&& other) noexcept;
  EventCharge& operator=(EventCharge&& other) noexcept;
  EventCharge(const EventCharge&) = delete;
  EventCharge& operator=(const EventCharge&) = delete;
  ~EventCharge();

  // `bytes` of `budget`, or nothing when the budget would then hold more than
  // kMaxPendingEventBytes.
  static std::optional<EventCharge> take(const std::shared_ptr<EventBudget>& budget, std::size_t bytes);
  // As much again of the same budget, whatever it holds: the charge of a copy
  // of an event already admitted (an event that goes to several windows).
  EventCharge duplicate() const;
  // Takes on `other`'s bytes; `other` is left empty. Both are charges of the
  // same budget (or empty).
  void merge(EventCharge&& other);

 private:
  EventCharge(std::shared_ptr<EventBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
  void give_back() noexcept;

  std::shared_ptr<EventBudget> budget_;
  std::size_t bytes_ = 0;
};

// The memory held by every live charge of one queue; only EventCharge changes
// it. Thread-safe.
class EventBudget {
 public:
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  friend class EventCharge;
  std::atomic<std::size_t> held_{0};
};

struct PendingEvent {
  PendingEvent(std::string name, std::string payload, std::optional<std::string> target)
      : name(std::move(name)), payload(std::move(payload)), target(std::move(target)) {}

  std::string name;
  std::string payload;                // one JSON text
  std::optional<std::string> target;  // a window label, or every window
  EventCharge charge;                 // given by the queue when it takes the event
};

// Appends one event to a batch as the page API reads it: name U+001E payload,
// with U+001E between events. Fails (and leaves `batch` alone) when either
// text holds U+001E or is not UTF-8; the page could read neither.
bool append_event(std::string& batch, const std::string& name, const std::string& payload);

// The events waiting to go to one page in one call, with their charges.
class EventBatch {
 public:
  // Adds one event (see append_event); an event the page could not read is
  // dropped, and its charge with it.
  void add(const std::string& name, const std::string& payload, EventCharge charge);
  bool empty() const { return text_.empty(); }
  // The batch's text, for the page; the batch is empty again and its charge
  // given back.
  std::string take();
  // Drops the waiting events and their charge.
  void clear();

 private:
  std::string text_;
  EventCharge charge_;
};

// Events on their way from any thread to the main thread. The first event
// after a drain schedules the next one, so every event that is ready when the
// main loop gets to it goes out in that one turn. Each queued event holds its
// charge; past kMaxPendingEventBytes a new event is dropped and counted; the
// count is reported on standard error, once, when events are taken again.
// Thread-safe.
class EventQueue {
 public:
  // `schedule` is called (outside the lock, on the pushing thread) when a
  // drain is due.
  explicit EventQueue(std::function<void()> schedule) : schedule_(std::move(schedule)) {}

  void push(PendingEvent event);
  // Everything queued so far, in order, each with its charge; the next push
  // schedules a new drain.
  std::deque<PendingEvent> take();
  // What the charges of this queue's events hold now, wherever the events are.
  std::size_t held() const { return budget_->held(); }
  // Drops the waiting events; later pushes do nothing.
  void close();

 private:
  std::function<void()> schedule_;
  const std::shared_ptr<EventBudget> budget_ = std::make_shared<EventBudget>();
  std::mutex mutex_;
  std::deque<PendingEvent> events_;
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
