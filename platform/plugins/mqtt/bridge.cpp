/*
 * Turns broker addresses into client options, writes the event texts the page receives, and keeps
 * the registry of live clients by id. `connect` removes and stops any client already under the id.
 * It then builds a new one whose handlers turn its events into texts for the page, and registers
 * it with a fresh generation number before starting it. When that client ends, its error handler
 * removes the entry only if the generation still matches, so a later connection under the same id
 * survives. The other commands copy the client out under `mutex_`, which also guards the
 * generation counter, and clients are stopped only after it is released.
 */
#include "platform/plugins/mqtt/bridge.hpp"

#include "platform/json/json.hpp"
#include "platform/progress/progress.hpp"
#include "platform/url/url.hpp"

#include <charconv>
#include <cstdio>
#include <limits>
#include <vector>

namespace panelwright::mqtt {
namespace {

// An unsigned decimal: an optional leading "+", then one or more digits, within
// the range of T.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // A lone "+" leaves nothing and fails. The digit loop refuses any other sign or space before
  // `from_chars` runs, and `from_chars` refuses values out of range, so "70000" read as a uint16_t
  // gives nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

constexpr std::uint16_t kDefaultKeepAlive = 60;
// Used when `keep_alive` is present but unreadable, unlike the 60 used when it is absent; "0" is
// readable and turns the client's keep-alive pings off.
constexpr std::uint16_t kKeepAliveWhenUnreadable = 5;
constexpr std::size_t kDefaultPacketLimit = 10240;
constexpr std::size_t kRequestCapacity = 10;
// The pause in `connect` after stopping a client replaced under the same id.
constexpr auto kReplaceDelay = std::chrono::milliseconds(100);

// `event` goes in unchanged and must already be JSON; only `id` is quoted. For id "a" and the
// connect event the result is {"id":"a","event":{"connect":[]}}.
std::string event_json(std::string_view id, std::string_view event) {
  std::string out = "{\"id\":";
  json::append_quoted(out, id);
  out += ",\"event\":";
  out += event;
  out += '}';
  return out;
}

std::string not_connected(std::string_view id) { return "ID " + std::string(id) + " not connected."; }

// One whole line on standard output when a connection ends; a missing stream
// is no error.
void print_ended(std::string_view id, std::string_view reason) {
  std::string line = "MQTT connection ";
  line += id;
  line += " ended: ";
  line += reason;
  progress::print_line(line);
}

}  // namespace

std::expected<ClientOptions, std::string> options_from_uri(std::string_view uri) {
  auto failed = [&] { return std::unexpected("Failed to parse uri " + std::string(uri)); };
  auto parsed = url::parse(uri);
  if (!parsed || !parsed->has_host() || parsed->hostname().empty()) return failed();

  ClientOptions o;
  o.host = parsed->hostname();
  // Bracketed IPv6 hosts lose their brackets, so "[::1]" becomes "::1" for the resolver; "[]" is
  // too short and stays as it is.
  if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') o.host = o.host.substr(1, o.host.size() - 2);
  if (auto port = parsed->port_number()) {
    o.port = *port;
  } else {
    o.port = parsed->scheme() == "mqtts" ? 8883 : 1883;
  }
  o.client_id = std::string(kDefaultClientId);
  o.keep_alive = kDefaultKeepAlive;
  o.clean_session = true;
  o.max_incoming_packet_size = kDefaultPacketLimit;
  o.max_outgoing_packet_size = kDefaultPacketLimit;
  o.request_capacity = kRequestCapacity;

  // Every key, known or not, is remembered, so only its first occurrence is read, even when that
  // one is unreadable and a later one would parse.
  std::vector<std::string_view> seen;
  for (const auto& [key, value] : parsed->query_pairs()) {
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    if (key == "client_id") {
      o.client_id = value;
    } else if (key == "keep_alive") {
      o.keep_alive = parse_unsigned<std::uint16_t>(value).value_or(kKeepAliveWhenUnreadable);
    } else if (key == "clean_session") {
      // Only the exact text "false" turns the clean session off; "0" or "False" leave it on.
      o.clean_session = value != "false";
    } else if (key == "max_incoming_packet_size") {
      o.max_incoming_packet_size = parse_unsigned<std::size_t>(value).value_or(kDefaultPacketLimit);
    } else if (key == "max_outgoing_packet_size") {
      o.max_outgoing_packet_size = parse_unsigned<std::size_t>(value).value_or(kDefaultPacketLimit);
    }
  }
  return o;
}

std::string connect_event_json(std::string_view id) { return event_json(id, "{\"connect\":[]}"); }

std::string disconnect_event_json(std::string_view id) { return event_json(id, "{\"disconnect\":[]}"); }

std::string message_event_json(std::string_view id, const Message& m) {
  std::string event;
  // 96 bytes cover the fixed text and flags, and each payload byte takes at most three digits plus
  // a comma.
  event.reserve(96 + m.topic.size() + m.payload.size() * 4);
  event += "{\"message\":{\"dup\":";
  event += m.dup ? "true" : "false";
  event += ",\"qos\":";
  event += std::to_string(m.qos);
  event += ",\"retain\":";
  event += m.retain ? "true" : "false";
  event += ",\"topic\":";
  json::append_quoted(event, m.topic);
  event += ",\"pkid\":";
  event += std::to_string(m.pkid);
  event += ",\"payload\":[";
  // A byte is at most 255, three digits, so four chars always hold it; the bytes 0x41 0x00 come
  // out as [65,0].
  char digits[4];
  for (std::size_t i = 0; i < m.payload.size(); ++i) {
    if (i > 0) event += ',';
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, m.payload[i]);
    event.append(digits, end);
  }
  event += "]}}";
  return event_json(id, event);
}

Bridge::~Bridge() {
  // The entries are moved out under the lock and stopped after it is released: a client's error
  // handler runs under the client's handler lock and takes this lock in `drop_if_current`, while
  // `stop` takes that handler lock.
  std::map<std::string, Entry> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  for (auto& [id, entry] : entries) entry.client->stop();
}

std::shared_ptr<Bridge> Bridge::process_bridge() {
  // The holder is allocated once and never freed, so the bridge is not destroyed even at process
  // exit; each call returns another owner of the same bridge.
  static auto* bridge = new std::shared_ptr<Bridge>(std::make_shared<Bridge>());
  return *bridge;
}

std::shared_ptr<Client> Bridge::find(const std::string& id) const {
  // Returns a shared copy so the caller can keep using the client after the lock is gone, even if
  // the entry is dropped meanwhile.
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second.client;
}

bool Bridge::contains(const std::string& id) const { return find(id) != nullptr; }

void Bridge::drop_if_current(const std::string& id, std::uint64_t generation) {
  std::shared_ptr<Client> dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // A client replaced by a later connect under the same id has an older generation and leaves
    // the newer entry alone.
    if (it == entries_.end() || it->second.generation != generation) return;
    dropped = std::move(it->second.client);
    entries_.erase(it);
  }
  // This runs inside the client's own handler, which its destructor would wait
  // for: let it go from another thread.
  asio::post(runtime::executor(), [client = std::move(dropped)] {});
}

runtime::Task<Bridge::Result> Bridge::connect(std::string id, std::string uri, std::optional<TlsConfig> tls,
                                              ipc::EventSink emit) {
  std::shared_ptr<Client> old;
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      old = std::move(it->second.client);
      entries_.erase(it);
    }
  }
  // The old client is stopped and released before the new one is built, and the pause comes before
  // the address is parsed, so even a bad address waits for it.
  if (old) {
    old->stop();
    old.reset();
    co_await runtime::sleep_for(kReplaceDelay);
  }

  auto options = options_from_uri(uri);
  if (!options) co_return std::unexpected(options.error());
  options->tls = std::move(tls);

  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // Generations start at 1 and grow with each connect, so no two clients share one.
    generation = ++next_generation_;
  }
  Handlers handlers;
  handlers.on_connect = [emit, id] {
    if (emit) emit(std::string(kEventChannel), connect_event_json(id));
  };
  handlers.on_message = [emit, id](Message m) {
    if (emit) emit(std::string(kEventChannel), message_event_json(id, m));
  };
  handlers.on_error = [this, emit, id, generation](std::string reason) {
    print_ended(id, reason);
    // The entry is dropped before the page hears of the disconnect, so the ended client is no
    // longer found under the id by then.
    drop_if_current(id, generation);
    if (emit) emit(std::string(kEventChannel), disconnect_event_json(id));
  };
  auto client = Client::create(std::move(*options), std::move(handlers));

  std::shared_ptr<Client> displaced;
  {
    std::lock_guard lock(mutex_);
    // `operator[]` creates the entry if none exists; one that does exist was registered by a
    // connect that ran alongside this one between the two locked steps.
    Entry& entry = entries_[id];
    displaced = std::move(entry.client);
    entry = Entry{client, generation};
  }
  // A connect for the same id that ran alongside this one: one connection stays.
  if (displaced) displaced->stop();
  // Started only after registration: an early failure calls `drop_if_current`, which must find
  // this entry to remove it.
  client->start();
  co_return Result{};
}

runtime::Task<Bridge::Result> Bridge::subscribe(std::string id, std::string topic, std::uint8_t qos) {
  auto client = find(id);
  // An unknown id is reported before an invalid QoS; the client's own refusals (bad topic, packet
  // too large) come back as the topic failure text below.
  if (!client) co_return std::unexpected(not_connected(id));
  if (qos > 2) co_return std::unexpected(std::string("Invalid QoS"));
  // Awaited by name: g++ 12 may destroy temporaries of a co_await operand twice.
  auto task = client->subscribe(topic, qos);
  auto r = co_await std::move(task);
  if (!r) co_return std::unexpected("Failed to subscribe to topic " + topic);
  co_return Result{};
}

runtime::Task<Bridge::Result> Bridge::unsubscribe(std::string id, std::string topic) {
  auto client = find(id);
  if (!client) co_return std::unexpected(not_connected(id));
  auto task = client->unsubscribe(topic);
  auto r = co_await std::move(task);
  if (!r) co_return std::unexpected("Failed to unsubscribe to topic " + topic);
  co_return Result{};
}

runtime::Task<Bridge::Result> Bridge::publish(std::string id, std::string topic, std::uint8_t qos, bool retain,
                                              Bytes payload) {
  auto client = find(id);
  if (!client) co_return std::unexpected(not_connected(id));
  if (qos > 2) co_return std::unexpected(std::string("Invalid QoS"));
  auto task = client->publish(topic, qos, retain, std::move(payload));
  auto r = co_await std::move(task);
  if (!r) co_return std::unexpected("Failed to publish to topic " + topic);
  co_return Result{};
}

Bridge::Result Bridge::disconnect(const std::string& id) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::unexpected("ID " + id + " not disconnected.");
    client = std::move(it->second.client);
    entries_.erase(it);
  }
  // `stop` marks the client stopped before its loops end, and a stopped client runs no handler, so
  // neither the disconnect event nor the ended line follows.
  client->stop();
  return {};
}

}  // namespace panelwright::mqtt
