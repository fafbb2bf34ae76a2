/*
 * Writes and reads the invoke channel's texts, keeps account of event memory, and routes calls.
 * read_call splits a message, checks its key and decodes its body. EventQueue takes a charge from
 * its shared budget for each pushed event. The charge then travels with the event into an
 * EventBatch and is given back when the batch is taken or cleared. dispatch routes an admitted
 * call and turns an exception into a rejection.
 */
#include "platform/shell/channel.hpp"

#include "platform/codec/base64.hpp"
#include "platform/text/utf8.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace panelwright::shell {

std::string plugin_not_found(std::string_view set) { return "plugin " + std::string(set) + " not found"; }
std::string command_not_found(std::string_view command) { return ipc::command_not_found_text(command); }

}  // namespace panelwright::shell

namespace panelwright::shell::channel {

namespace {

// What one event costs beside its two texts (its node and string headers).
constexpr std::size_t kEventOverhead = 96;
// Between the fields of a batch of events as the page receives it (U+001E).
constexpr char kEventSeparator = '\x1e';

// Every byte pair is compared, whatever the position of the first difference; only a size mismatch
// returns early.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The fields of one message, before anything is decoded.
struct Message {
  bool top = false;
  std::string_view url;
  std::string_view key;
  std::string_view command;  // JSON text
  std::string_view body;
};

// For example "0page\nK\n\"save\"\na[1]" gives top false, url "page", key "K", command "\"save\""
// and body "a[1]"; fewer than three newlines gives nothing.
std::optional<Message> split_message(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  Message m;
  m.top = text[0] == '1';
  std::string_view* fields[] = {&m.url, &m.key, &m.command};
  std::size_t at = 1;
  for (auto* field : fields) {
    auto cut = text.find('\n', at);
    if (cut == std::string_view::npos) return std::nullopt;
    *field = text.substr(at, cut - at);
    at = cut + 1;
  }
  m.body = text.substr(at);
  // An empty body is refused here, so read_call may read body[0] without a check.
  if (m.body.empty()) return std::nullopt;
  return m;
}

std::string too_deep_text(std::string_view command) {
  return "the arguments of command `" + std::string(command) + "` nest deeper than " +
         std::to_string(json::kMaxInputDepth) + " levels";
}

}  // namespace

std::string random_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // A short read keeps what it got, and a call that yields nothing is repeated until all 16
    // bytes are filled.
    auto n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High nibble first: byte 0xA7 becomes "a7", so 16 bytes make 32 digits.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::optional<Call> read_call(std::string_view text, std::string_view key) {
  auto message = split_message(text);
  // The key is checked before any JSON is parsed; a wrong key drops the call unanswered.
  if (!message || !equal_constant_time(message->key, key)) return std::nullopt;
  auto command = json::parse(message->command);
  if (!command || !command->is_string()) return std::nullopt;

  Call call;
  call.top_frame = message->top;
  call.url = std::string(message->url);
  call.command = std::move(command->get_ref<std::string&>());
  // body[0] is the tag; the rest is that tag's content.
  auto body = message->body.substr(1);
  if (message->body[0] == 'b') {
    auto decoded = codec::decode_base64(body);
    if (!decoded) return std::nullopt;
    call.payload = json::Bytes(decoded->begin(), decoded->end());
  } else if (message->body[0] == 'a') {
    auto args = json::parse_detailed(body, json::kMaxInputDepth);
    if (args) {
      call.payload = std::move(*args);
    } else if (args.error().kind == json::ParseError::Kind::too_deep) {
      call.unreadable = too_deep_text(call.command);
    } else {
      return std::nullopt;
    }
  } else if (message->body == "d") {
    call.unreadable = too_deep_text(call.command);
  } else {
    return std::nullopt;
  }
  return call;
}

// An ok answer with JSON "42" becomes "142".
std::string answer_text(const ipc::Answer& answer) { return (answer.ok ? "1" : "0") + answer.json; }

std::size_t event_cost(const std::string& name, const std::string& payload) {
  // Name "tick" (4) and payload "{}" (2) cost 4 + 2 + 96 = 102.
  return name.size() + payload.size() + kEventOverhead;
}

bool append_event(std::string& batch, const std::string& name, const std::string& payload) {
  // A JSON text never holds the separator (a string must escape it), nor does
  // an event name.
  if (name.find(kEventSeparator) != std::string::npos || payload.find(kEventSeparator) != std::string::npos ||
      !text::is_valid_utf8(name) || !text::is_valid_utf8(payload))
    return false;
  // The separator goes only between events: "a"/"1" then "b"/"2" gives a␞1␞b␞2.
  if (!batch.empty()) batch += kEventSeparator;
  batch += name;
  batch += kEventSeparator;
  batch += payload;
  return true;
}

namespace {

void report_dropped(std::uint64_t count) {
  std::fprintf(stderr, "%llu events were dropped: more than %zu MiB of events were waiting for the page\n",
               static_cast<unsigned long long>(count), kMaxPendingEventBytes >> 20);
}

}  // namespace

EventCharge::EventCharge(EventCharge&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

EventCharge& EventCharge::operator=(EventCharge&& other) noexcept {
  if (this != &other) {
    // This charge's own bytes go back before it takes on the other's.
    give_back();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

EventCharge::~EventCharge() { give_back(); }

void EventCharge::give_back() noexcept {
  if (budget_ && bytes_) budget_->held_.fetch_sub(bytes_, std::memory_order_relaxed);
  bytes_ = 0;
}

std::optional<EventCharge> EventCharge::take(const std::shared_ptr<EventBudget>& budget, std::size_t bytes) {
  // The room is the cap minus what is held, with held clamped to the cap so that it cannot
  // underflow. For example, 63 MiB held leaves 1 MiB, and 2 MiB is refused. A failed exchange
  // reloads `held` and checks again.
  auto held = budget->held_.load(std::memory_order_relaxed);
  do {
    if (bytes > kMaxPendingEventBytes - std::min(held, kMaxPendingEventBytes)) return std::nullopt;
  } while (!budget->held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return EventCharge(budget, bytes);
}

EventCharge EventCharge::duplicate() const {
  // Adds unconditionally, so duplicates may push the budget past the cap.
  if (budget_ && bytes_) budget_->held_.fetch_add(bytes_, std::memory_order_relaxed);
  return EventCharge(budget_, bytes_);
}

void EventCharge::merge(EventCharge&& other) {
  // An empty charge adopts the other's budget; the bytes are summed.
  if (!budget_) budget_ = other.budget_;
  bytes_ += std::exchange(other.bytes_, 0);
}

void EventBatch::add(const std::string& name, const std::string& payload, EventCharge charge) {
  // An event that cannot be appended leaves its charge here, where it is destroyed and gives its
  // bytes back.
  if (append_event(text_, name, payload)) charge_.merge(std::move(charge));
}

std::string EventBatch::take() {
  // Move-assigning an empty charge gives back the batch's bytes.
  charge_ = EventCharge();
  return std::exchange(text_, {});
}

void EventBatch::clear() { take(); }

void EventQueue::push(PendingEvent event) {
  bool schedule = false;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // The charge is taken under the lock; a full budget counts the drop without reporting it yet.
    auto charge = EventCharge::take(budget_, event_cost(event.name, event.payload));
    if (!charge) {
      ++dropped_;
      return;
    }
    event.charge = std::move(*charge);
    // The drop count is reported after the next admitted push (or at close), outside the lock.
    dropped = std::exchange(dropped_, 0);
    events_.push_back(std::move(event));
    // Only the first push after a take schedules a drain; later pushes are carried by that same
    // drain.
    schedule = !std::exchange(scheduled_, true);
  }
  if (dropped) report_dropped(dropped);
  // Called outside the lock, so the callback may itself lock the queue.
  if (schedule) schedule_();
}

std::deque<PendingEvent> EventQueue::take() {
  std::lock_guard lock(mutex_);
  // Cleared so that the next push schedules again.
  scheduled_ = false;
  return std::exchange(events_, {});
}

void EventQueue::close() {
  std::uint64_t dropped = 0;
  std::deque<PendingEvent> waiting;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The waiting events are destroyed when close returns, outside the lock, which gives their
    // charges back.
    waiting = std::exchange(events_, {});
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped) report_dropped(dropped);
}

namespace {

// Hands `request` to its receiver, and rejects it when it comes back.
void hand_on(const std::map<std::string, std::shared_ptr<ipc::Plugin>, std::less<>>& sets, const InvokeHandler& handler,
             ipc::InvokeRequest request) {
  std::string_view name = request.command;
  if (!name.starts_with("plugin:")) {
    // With no handler, the request itself is treated as given back and is rejected.
    ipc::Unclaimed unclaimed = handler ? handler(std::move(request)) : std::move(request);
    if (unclaimed) unclaimed->responder.reject(command_not_found(unclaimed->command));
    return;
  }
  // Skips "plugin:". "plugin:fs|read|x" gives set "fs" and command "read"; with no bar, the whole
  // rest is the set and the command is empty.
  auto rest = name.substr(7);
  auto bar = rest.find('|');
  auto set = rest.substr(0, bar);
  auto it = sets.find(set);
  if (it == sets.end()) {
    request.responder.reject(plugin_not_found(set));
    return;
  }
  // The set's command must outlive the request, which moves into the set.
  std::string command;
  if (bar != std::string_view::npos) {
    auto after = rest.substr(bar + 1);
    command = after.substr(0, after.find('|'));
  }
  if (auto unclaimed = it->second->handle(command, std::move(request)))
    unclaimed->responder.reject(command_not_found(command));
}

}  // namespace

void dispatch(const std::map<std::string, std::shared_ptr<ipc::Plugin>, std::less<>>& sets,
              const InvokeHandler& handler, ipc::InvokeRequest request) {
  // The request moves into its receiver; this copy answers the call if the
  // receiver throws (an answer the receiver gave before that stands).
  const ipc::Responder responder = request.responder;
  try {
    hand_on(sets, handler, std::move(request));
  } catch (const std::exception& e) {
    responder.reject(std::string("the command failed: ") + e.what());
  } catch (...) {
    responder.reject("the command failed");
  }
}

}  // namespace panelwright::shell::channel
