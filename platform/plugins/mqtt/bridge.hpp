#pragma once
// The MQTT bridge: a registry of broker connections keyed by the id the page
// chooses, and the events it sends to the page on "plugin://mqtt".
//
// Each connection is one `Client`; the registry holds it from `connect` until
// `disconnect`, a later `connect` with the same id, or the end of its event task
// (an error: then {"disconnect": []} is emitted and the id is dropped). There is
// no automatic reconnect. When an event task ends, one line goes to standard
// output: "MQTT connection <id> ended: <reason>" with the client's first cause
// (the page's event carries no reason).
//
// Failure texts are the ones the page sees. Threads: every member may be called
// from any thread; the registry is guarded by one lock that is never held while
// waiting.

#include "platform/ipc/ipc.hpp"
#include "platform/plugins/mqtt/client.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace panelwright::mqtt {

inline constexpr std::string_view kEventChannel = "plugin://mqtt";
// Client identifier used when the address names none (24 characters).
inline constexpr std::string_view kDefaultClientId = "panelwright-mqtt-bridge1";

// Client options from a broker address: host required; port from the address,
// else 8883 for the scheme "mqtts" and 1883 for any other; query keys client_id,
// keep_alive, clean_session, max_incoming_packet_size, max_outgoing_packet_size
// (first occurrence counts). TLS is not chosen by the scheme.
// Failure: "Failed to parse uri " + uri.
std::expected<ClientOptions, std::string> options_from_uri(std::string_view uri);

// The event texts, as sent on kEventChannel.
std::string connect_event_json(std::string_view id);
std::string disconnect_event_json(std::string_view id);
std::string message_event_json(std::string_view id, const Message& message);

class Bridge {
 public:
  using Result = std::expected<void, std::string>;

  Bridge() = default;
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The bridge that the page's plugin uses; lives for the whole process.
  static std::shared_ptr<Bridge> process_bridge();

  // Stops and drops a connection under `id` first (then waits 100 ms), parses
  // `uri`, and starts a new connection whose events go to `emit`. Completes
  // before the broker is reached.
  runtime::Task<Result> connect(std::string id, std::string uri, std::optional<TlsConfig> tls, ipc::EventSink emit);
  // `qos` above 2 fails with "Invalid QoS"; an unknown id with
  // "ID <id> not connected.". Each completes once the client has queued the request.
  runtime::Task<Result> subscribe(std::string id, std::string topic, std::uint8_t qos);
  runtime::Task<Result> unsubscribe(std::string id, std::string topic);
  runtime::Task<Result> publish(std::string id, std::string topic, std::uint8_t qos, bool retain, Bytes payload);
  // Drops the connection without an event; unknown id: "ID <id> not disconnected.".
  Result disconnect(const std::string& id);

  bool contains(const std::string& id) const;

 private:
  struct Entry {
    std::shared_ptr<Client> client;
    std::uint64_t generation = 0;
  };
  std::shared_ptr<Client> find(const std::string& id) const;
  void drop_if_current(const std::string& id, std::uint64_t generation);

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::uint64_t next_generation_ = 0;
};

}  // namespace panelwright::mqtt
