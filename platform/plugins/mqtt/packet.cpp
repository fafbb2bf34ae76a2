/*
 * Builds MQTT 3.1.1 packets as byte vectors and cuts received bytes into packets. Each encoder
 * first sizes its body, then has start_packet write the fixed header and the remaining length,
 * then appends the fields in wire order, so each vector is allocated once. PacketReader keeps one
 * buffer with begin_ and end_ marks. space() compacts and grows it for a socket read, commit()
 * moves end_, and next() parses the length, checks the limit and slices out one packet. Once
 * next() fails, every later call returns the stored reason. The decoders then check the body of
 * the packet they are given.
 */
#include "platform/plugins/mqtt/packet.hpp"

#include "platform/text/utf8.hpp"

#include <algorithm>

namespace panelwright::mqtt {
namespace {

// Bytes asked of one read when no larger packet is under way.
constexpr std::size_t kReadChunk = 16384;
// The remaining length takes at most four bytes.
constexpr std::size_t kMaxLengthBytes = 4;

// Counts the 7-bit groups needed for n. For example, 127 takes 1 byte, 128 takes 2, and 16384
// takes 3. It matches the loop in start_packet, so the reserve made there is exact.
std::size_t varint_size(std::size_t n) {
  std::size_t s = 1;
  while (n >= 128) {
    n /= 128;
    ++s;
  }
  return s;
}

// One header byte, then the remaining length, then the body. A 10-byte body gives 12 bytes.
std::size_t packet_size(std::size_t body) { return 1 + varint_size(body) + body; }

// Writes big-endian, as MQTT does for every 16-bit field.
void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// The length is cast to 16 bits, so s must be at most 65535 bytes. The topic checks and
// encode_connect keep their strings within that bound.
void put_string(Bytes& b, std::string_view s) {
  put_u16(b, static_cast<std::uint16_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// Reads big-endian. The caller must first make sure that at + 1 lies inside b.
std::uint16_t get_u16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

// Fixed header and remaining length; the caller appends `body_size` bytes.
Bytes start_packet(std::uint8_t header, std::size_t body_size) {
  Bytes b;
  b.reserve(packet_size(body_size));
  b.push_back(header);
  std::size_t n = body_size;
  // Writes base-128 digits, low group first, with 0x80 marking that more bytes follow. It is a
  // do-while so that a zero body still writes one 0x00 byte. For 321, the first byte is 65 | 0x80
  // = 0xC1, then 2, which gives C1 02.
  do {
    std::uint8_t byte = n % 128;
    n /= 128;
    if (n > 0) byte |= 0x80;
    b.push_back(byte);
  } while (n > 0);
  return b;
}

// The type goes in the upper nibble and the flags in the lower. For example, PUBLISH with flags
// 0x03 gives 0x33.
std::uint8_t header_of(PacketType type, std::uint8_t flags = 0) {
  return static_cast<std::uint8_t>((type << 4) | flags);
}

// Any code outside 1 to 5 is reported as a plain refusal.
const char* connack_reason(std::uint8_t code) {
  switch (code) {
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "identifier rejected";
    case 3:
      return "server unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not authorized";
    default:
      return "refused";
  }
}

// Rejects an embedded NUL as well as invalid UTF-8. Both topic checks rely on it.
bool plain_text(std::string_view s) { return s.find('\0') == std::string_view::npos && text::is_valid_utf8(s); }

}  // namespace

// The 65535 bound matches the 16-bit length that put_string writes.
bool valid_topic_name(std::string_view topic) {
  return !topic.empty() && topic.size() <= 65535 && topic.find_first_of("+#") == std::string_view::npos &&
         plain_text(topic);
}

bool valid_topic_filter(std::string_view filter) {
  if (filter.empty() || filter.size() > 65535 || !plain_text(filter)) return false;
  std::size_t start = 0;
  // Walks the levels between slashes. A level that holds + or # must be exactly that one
  // character, and # may only be the last level. So "a/+/b" and "a/#" pass, while "a/b+" and "#/a"
  // fail. Empty levels, as in "a//b", are accepted.
  for (;;) {
    std::size_t end = filter.find('/', start);
    std::string_view level = filter.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (level.find_first_of("+#") != std::string_view::npos && level.size() != 1) return false;
    if (level == "#" && end != std::string_view::npos) return false;
    // The last level has no slash after it, so reaching it with every level accepted means
    // success.
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The body is packet id (2), filter length (2), the filter, and the requested QoS (1). It must
// match the body size in encode_subscribe.
std::size_t subscribe_size(std::string_view filter) { return packet_size(2 + 2 + filter.size() + 1); }

// The same as subscribe, without the QoS byte.
std::size_t unsubscribe_size(std::string_view filter) { return packet_size(2 + 2 + filter.size()); }

// Counts the topic's length prefix, the topic, a packet id only when QoS > 0, and the payload. It
// mirrors encode_publish.
std::size_t publish_size(std::string_view topic, std::uint8_t qos, std::size_t payload_size) {
  return packet_size(2 + topic.size() + (qos > 0 ? 2 : 0) + payload_size);
}

std::expected<Bytes, std::string> encode_connect(std::string_view client_id, std::uint16_t keep_alive,
                                                 bool clean_session) {
  // Checked here because put_string writes the length in only 16 bits.
  if (client_id.size() > 65535) return std::unexpected(std::string("client identifier longer than 65535 bytes"));
  // The variable header is 10 bytes: the length-prefixed protocol name (6), level (1), flags (1)
  // and keep-alive (2). Then come the client id and its 2-byte length.
  Bytes b = start_packet(header_of(kConnect), 10 + 2 + client_id.size());
  put_string(b, "MQTT");
  b.push_back(4);  // protocol level 3.1.1
  // Only the clean session bit can be set. No will, user name or password flag is ever written.
  b.push_back(clean_session ? 0x02 : 0x00);
  put_u16(b, keep_alive);
  put_string(b, client_id);
  return b;
}

Bytes encode_subscribe(std::uint16_t pkid, std::string_view filter, std::uint8_t qos) {
  // SUBSCRIBE must carry the flags 0010 in its fixed header.
  Bytes b = start_packet(header_of(kSubscribe, 0x02), 2 + 2 + filter.size() + 1);
  put_u16(b, pkid);
  put_string(b, filter);
  b.push_back(qos);
  return b;
}

Bytes encode_unsubscribe(std::uint16_t pkid, std::string_view filter) {
  // UNSUBSCRIBE needs the same 0010 flags as SUBSCRIBE.
  Bytes b = start_packet(header_of(kUnsubscribe, 0x02), 2 + 2 + filter.size());
  put_u16(b, pkid);
  put_string(b, filter);
  return b;
}

Bytes encode_publish(std::string_view topic, std::uint8_t qos, bool retain, std::uint16_t pkid,
                     std::span<const std::uint8_t> payload) {
  // QoS goes in bits 1 and 2 and retain in bit 0. For example, QoS 1 with retain gives 0x03.
  const auto flags = static_cast<std::uint8_t>((qos << 1) | (retain ? 1 : 0));
  Bytes b = start_packet(header_of(kPublish, flags), 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size());
  put_string(b, topic);
  if (qos > 0) put_u16(b, pkid);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes encode_ack(PacketType type, std::uint16_t pkid) {
  // Only PUBREL needs the flags 0010. PUBACK, PUBREC and PUBCOMP carry zero.
  Bytes b = start_packet(header_of(type, type == kPubrel ? 0x02 : 0x00), 2);
  put_u16(b, pkid);
  return b;
}

// PINGREQ and DISCONNECT are only the header byte and a zero length, two bytes in all.
Bytes encode_pingreq() { return start_packet(header_of(kPingreq), 0); }

Bytes encode_disconnect() { return start_packet(header_of(kDisconnect), 0); }

PacketReader::PacketReader(std::size_t max_packet_size) : limit_(max_packet_size) {}

// Nothing is consumed until a whole packet is present. A partial length or body returns nothing
// and is parsed again after the next commit.
std::expected<std::optional<Packet>, std::string> PacketReader::next() {
  if (failed_) return std::unexpected(*failed_);
  const std::size_t available = end_ - begin_;
  if (available == 0) return std::nullopt;
  std::size_t length = 0;
  std::size_t multiplier = 1;
  std::size_t used = 1;
  for (;;) {
    // A fifth length byte is malformed. Four bytes allow lengths up to 128^4 - 1.
    if (used == 1 + kMaxLengthBytes) {
      failed_ = "malformed remaining length";
      return std::unexpected(*failed_);
    }
    // The length byte at index used has not arrived yet.
    if (used >= available) return std::nullopt;
    const std::uint8_t byte = buffer_[begin_ + used];
    ++used;
    // For the bytes C1 02, this gives 65 + 2 * 128 = 321.
    length += (byte & 0x7fu) * multiplier;
    multiplier *= 128;
    if ((byte & 0x80) == 0) break;
  }
  const std::size_t total = used + length;
  // Checked before the body is waited for, so an oversized packet is never buffered.
  if (total > limit_) {
    failed_ = "incoming packet of " + std::to_string(total) + " bytes exceeds the limit of " + std::to_string(limit_);
    return std::unexpected(*failed_);
  }
  // Tells space() how large the buffer must be to hold this packet in one piece.
  wanted_ = total;
  if (available < total) return std::nullopt;
  Packet p;
  p.header = buffer_[begin_];
  const auto body = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_ + used);
  p.body.assign(body, body + static_cast<std::ptrdiff_t>(length));
  begin_ += total;
  // Resetting both marks once everything is consumed spares the copy in the next space().
  if (begin_ == end_) begin_ = end_ = 0;
  wanted_ = 0;
  return p;
}

// Moves the unread bytes to the front, then grows the buffer to at least kReadChunk or the size of
// the packet under way. It adds one more chunk when the buffer is full, so the returned span is
// never empty.
std::span<std::uint8_t> PacketReader::space() {
  if (begin_ > 0) {
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  const std::size_t wanted = std::max(kReadChunk, wanted_);
  if (buffer_.size() < wanted) buffer_.resize(wanted);
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() + kReadChunk);
  return {buffer_.data() + end_, buffer_.size() - end_};
}

// Clamped so that a count larger than the span handed out cannot move end_ past the buffer.
void PacketReader::commit(std::size_t n) { end_ += std::min(n, buffer_.size() - end_); }

void PacketReader::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto room = space();
    // One span may be smaller than the input, so the loop repeats and may grow the buffer on each
    // pass.
    const std::size_t n = std::min(room.size(), bytes.size());
    std::copy_n(bytes.begin(), n, room.begin());
    commit(n);
    bytes = bytes.subspan(n);
  }
}

std::expected<void, std::string> decode_connack(const Packet& packet) {
  // The body is two bytes: acknowledge flags, then the return code. Only code 0 accepts the
  // connection.
  if (packet.type() != kConnack || packet.body.size() != 2) return std::unexpected(std::string("expected CONNACK"));
  if (packet.body[1] != 0) return std::unexpected(std::string("connection refused: ") + connack_reason(packet.body[1]));
  return {};
}

std::expected<Message, std::string> decode_publish(Packet packet) {
  auto malformed = [] { return std::unexpected(std::string("malformed PUBLISH")); };
  Message m;
  m.dup = (packet.header & 0x08) != 0;
  m.qos = static_cast<std::uint8_t>((packet.header >> 1) & 0x03);
  m.retain = (packet.header & 0x01) != 0;
  // QoS bits 11 are invalid in 3.1.1.
  if (m.qos == 3) return std::unexpected(std::string("malformed PUBLISH (QoS 3)"));
  const Bytes& b = packet.body;
  if (b.size() < 2) return malformed();
  const std::size_t topic_size = get_u16(b, 0);
  std::size_t pos = 2 + topic_size;
  // The topic length read from the first two bytes must fit inside the body.
  if (pos > b.size()) return malformed();
  m.topic.assign(reinterpret_cast<const char*>(b.data() + 2), topic_size);
  if (!text::is_valid_utf8(m.topic)) return std::unexpected(std::string("PUBLISH topic is not UTF-8"));
  if (m.qos > 0) {
    if (pos + 2 > b.size()) return malformed();
    m.pkid = get_u16(b, pos);
    pos += 2;
    // QoS 1 and 2 need a nonzero identifier.
    if (m.pkid == 0) return std::unexpected(std::string("PUBLISH with packet identifier 0"));
  }
  // Reuses the body vector and drops the topic and id in front of the payload, so the payload is
  // not copied again.
  m.payload = std::move(packet.body);
  m.payload.erase(m.payload.begin(), m.payload.begin() + static_cast<std::ptrdiff_t>(pos));
  return m;
}

std::expected<std::uint16_t, std::string> decode_packet_id(const Packet& packet) {
  if (packet.body.size() < 2) return std::unexpected(std::string("malformed acknowledgement"));
  // Only the first two bytes are read. Any extra bytes are ignored.
  return get_u16(packet.body, 0);
}

}  // namespace panelwright::mqtt
