#pragma once
// An MQTT 3.1.1 client on asio, over plain TCP or TLS (OpenSSL).
//
// One `Client` is one connection attempt and its life: `start` spawns the
// connection's event task on the runtime's workers, which connects, sends
// CONNECT, waits for CONNACK, and then reads packets, sends queued requests and
// keeps the connection alive with PINGREQ. It never reconnects: the first error
// ends the task and is reported once through `Handlers::on_error`. The reason
// given is the first cause (a failed read or write, an unanswered ping, a
// malformed packet), not what the other parts of the task see once the
// connection has been closed because of it.
//
// Requests (subscribe, unsubscribe, publish) go through a queue of
// `ClientOptions::request_capacity` entries; the request functions complete once
// the queue has taken the request (waiting while it is full), and fail when the
// client has ended or the request can never be sent.
//
// Incoming packets larger than `max_incoming_packet_size` (whole packet: fixed
// header and body) end the connection before their body is read.
//
// Bounds against a broker that misbehaves: CONNECT to CONNACK within
// `connect_timeout`; once connected, a PINGREQ unanswered for `keep_alive`
// seconds ends the connection ("no answer to the keep-alive ping"), whatever
// else the broker sends or leaves half sent. While more than
// `kMaxUnwrittenBytes` wait to be written, the client takes no further request
// and reads no further packet, so a broker that stops reading cannot make it
// buffer without end. At most 65535 QoS 1 and 2 exchanges are open at once;
// one more ends the connection ("no free packet identifier").
//
// Threads: every member function may be called from any thread. Handlers run on
// a runtime worker, one at a time, and never after `stop` has returned.

#include "platform/plugins/mqtt/packet.hpp"
#include "platform/runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace panelwright::mqtt {

struct TlsConfig {
  // false: accept any server certificate (no chain or host name check).
  bool verify = true;
  Bytes ca;                          // PEM CA certificate(s), trusted alone
  std::vector<Bytes> alpn;           // protocol names offered, in order
  std::optional<Bytes> client_cert;  // PEM chain; used only together with the key
  std::optional<Bytes> client_key;   // PEM private key
};

// Bytes queued for the socket beyond which reading and taking requests pause.
inline constexpr std::size_t kMaxUnwrittenBytes = 64 * 1024;

struct ClientOptions {
  std::string host;
  std::uint16_t port = 1883;
  std::string client_id;
  std::uint16_t keep_alive = 60;  // seconds; 0 switches pings off
  bool clean_session = true;
  std::size_t max_incoming_packet_size = 10240;
  std::size_t max_outgoing_packet_size = 10240;
  std::optional<TlsConfig> tls;
  std::size_t request_capacity = 10;
  // Limit for name resolution, TCP connect, TLS handshake and CONNACK together.
  std::chrono::milliseconds connect_timeout{5000};
};

struct Handlers {
  std::function<void()> on_connect;           // CONNACK accepted
  std::function<void(Message)> on_message;    // PUBLISH received
  std::function<void(std::string)> on_error;  // the event task ended with this reason
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> create(ClientOptions options, Handlers handlers);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the event task. Call once.
  void start();
  // Ends the connection: sends DISCONNECT when connected, closes the socket and
  // the request queue. No handler runs after this returns. Idempotent.
  void stop();

  // Each completes when the request queue has accepted the request; failure
  // gives a short reason (the client has ended, invalid topic, too large).
  runtime::Task<std::expected<void, std::string>> subscribe(std::string filter, std::uint8_t qos);
  runtime::Task<std::expected<void, std::string>> unsubscribe(std::string filter);
  runtime::Task<std::expected<void, std::string>> publish(std::string topic, std::uint8_t qos, bool retain,
                                                          Bytes payload);

  struct Impl;

 private:
  Client() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace panelwright::mqtt
