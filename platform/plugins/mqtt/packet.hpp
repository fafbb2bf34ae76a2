#pragma once
// MQTT 3.1.1 packets as bytes, apart from any socket: encoders for what the
// client sends, a reader that cuts a received byte stream into packets, and
// decoders for what the client receives. Every failure is a short text that
// ends the connection; the client reports it as the reason.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace panelwright::mqtt {

using Bytes = std::vector<std::uint8_t>;

// Packet types: the upper nibble of the fixed header.
enum PacketType : std::uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// One received packet: the fixed header byte and the body after the remaining
// length.
struct Packet {
  std::uint8_t header = 0;
  Bytes body;
  std::uint8_t type() const { return header >> 4; }
};

// A received PUBLISH.
struct Message {
  bool dup = false;
  std::uint8_t qos = 0;
  bool retain = false;
  std::string topic;
  std::uint16_t pkid = 0;
  Bytes payload;
};

// Topic rules: a publish topic is non-empty, at most 65535 bytes of UTF-8 with
// no NUL and no wildcard; a filter may use "+" as a whole level and "#" as the
// whole last level.
bool valid_topic_name(std::string_view topic);
bool valid_topic_filter(std::string_view filter);

// Whole encoded sizes (fixed header included), for the outgoing size limit.
std::size_t subscribe_size(std::string_view filter);
std::size_t unsubscribe_size(std::string_view filter);
std::size_t publish_size(std::string_view topic, std::uint8_t qos, std::size_t payload_size);

// Encoders. Strings are written with a 16-bit length: callers pass topics and
// filters that passed the checks above. CONNECT fails when the client
// identifier does not fit its 16-bit length.
std::expected<Bytes, std::string> encode_connect(std::string_view client_id, std::uint16_t keep_alive,
                                                 bool clean_session);
Bytes encode_subscribe(std::uint16_t pkid, std::string_view filter, std::uint8_t qos);
Bytes encode_unsubscribe(std::uint16_t pkid, std::string_view filter);
// `pkid` is written only for QoS 1 and 2.
Bytes encode_publish(std::string_view topic, std::uint8_t qos, bool retain, std::uint16_t pkid,
                     std::span<const std::uint8_t> payload);
// PUBACK, PUBREC, PUBREL (with its required flags 0010) or PUBCOMP.
Bytes encode_ack(PacketType type, std::uint16_t pkid);
Bytes encode_pingreq();
Bytes encode_disconnect();

// Cuts a byte stream into packets. The size limit applies to the whole packet
// (fixed header and body) and is checked as soon as the remaining length has
// been read, before the body is waited for, so the buffer never holds more than
// one packet of at most the limit plus what one read brings.
//
// Failures (the reader stays failed): "malformed remaining length" (more than
// four length bytes) and "incoming packet of N bytes exceeds the limit of M".
class PacketReader {
 public:
  explicit PacketReader(std::size_t max_packet_size);

  // The next whole packet among the bytes committed so far, or nothing while
  // more bytes are needed.
  std::expected<std::optional<Packet>, std::string> next();

  // Free space for the next read (never empty); `commit` the bytes read into it.
  std::span<std::uint8_t> space();
  void commit(std::size_t n);
  // space() and commit() for bytes already at hand.
  void feed(std::span<const std::uint8_t> bytes);

 private:
  std::size_t limit_;
  Bytes buffer_;
  std::size_t begin_ = 0;   // first unread byte
  std::size_t end_ = 0;     // one past the last committed byte
  std::size_t wanted_ = 0;  // whole size of the packet under way, once its length is known
  std::optional<std::string> failed_;
};

// Decoders for the packets the client receives.
// CONNACK: "expected CONNACK" for any other packet or body size; a refusal
// gives "connection refused: " and the return code's meaning.
std::expected<void, std::string> decode_connack(const Packet& packet);
// PUBLISH: "malformed PUBLISH (QoS 3)", "malformed PUBLISH" (too short),
// "PUBLISH topic is not UTF-8", "PUBLISH with packet identifier 0".
std::expected<Message, std::string> decode_publish(Packet packet);
// The packet identifier that starts an acknowledgement's body:
// "malformed acknowledgement" when the body is shorter.
std::expected<std::uint16_t, std::string> decode_packet_id(const Packet& packet);

}  // namespace panelwright::mqtt
