/*
 * Tests the MQTT packet codec in three layers. The encoders are checked byte for byte against
 * hand-built frames, and the size helpers are checked against real encodings across each step of
 * the remaining-length varint. PacketReader is fed the same stream whole and one byte at a time,
 * and drain records what next() yields until the reader asks for more bytes or fails. The decoders
 * for CONNACK, PUBLISH and acknowledgement packet ids are checked for the fields they accept and
 * the error texts they give.
 */
#include "platform/plugins/mqtt/packet.hpp"

#include <gtest/gtest.h>

namespace panelwright::mqtt {
namespace {

// Copies the characters of text into Bytes, so that readable parts of a frame can be spliced with
// cat.
Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Joins the parts in the order given; an empty list gives empty Bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MqttPacket, EncodedBytes) {
  struct Case {
    std::string name;
    Bytes encoded;
    Bytes expected;
  };
  // Worked lengths: for connect, 0x0e = 14 = 6 (length-prefixed "MQTT") + 1 level + 1 flags (0x02,
  // clean session) + 2 keep-alive (0x003c = 60) + 2 id length + 2 for "pw"; with an empty id it is
  // 12. For subscribe, 8 = 2 packet id + 2 + 3 topic + 1 QoS. The publish header is 0x30 with QoS
  // shifted left by one and retain in bit 0, so QoS 1 retained gives 0x33.
  const std::vector<Case> cases = {
      {"connect", *encode_connect("pw", 60, true),
       cat({{0x10, 0x0e, 0x00, 0x04}, bytes("MQTT"), {0x04, 0x02, 0x00, 0x3c, 0x00, 0x02}, bytes("pw")})},
      {"connect, no clean session, no keep-alive, empty id", *encode_connect("", 0, false),
       cat({{0x10, 0x0c, 0x00, 0x04}, bytes("MQTT"), {0x04, 0x00, 0x00, 0x00, 0x00, 0x00}})},
      {"subscribe", encode_subscribe(1, "a/b", 2), cat({{0x82, 0x08, 0x00, 0x01, 0x00, 0x03}, bytes("a/b"), {0x02}})},
      {"unsubscribe", encode_unsubscribe(0x1234, "a"), cat({{0xa2, 0x05, 0x12, 0x34, 0x00, 0x01}, bytes("a")})},
      {"publish QoS 0 has no packet id",
       encode_publish("t", 0, false, 9, Bytes{1, 2}),
       {0x30, 0x05, 0x00, 0x01, 't', 0x01, 0x02}},
      {"publish QoS 1 retained", encode_publish("t", 1, true, 7, {}), {0x33, 0x05, 0x00, 0x01, 't', 0x00, 0x07}},
      {"publish QoS 2", encode_publish("t", 2, false, 0x0102, Bytes{9}), {0x34, 0x06, 0x00, 0x01, 't', 0x01, 0x02, 9}},
      {"puback", encode_ack(kPuback, 7), {0x40, 0x02, 0x00, 0x07}},
      {"pubrec", encode_ack(kPubrec, 0xfffe), {0x50, 0x02, 0xff, 0xfe}},
      {"pubrel carries flags 0010", encode_ack(kPubrel, 1), {0x62, 0x02, 0x00, 0x01}},
      {"pubcomp", encode_ack(kPubcomp, 1), {0x70, 0x02, 0x00, 0x01}},
      {"pingreq", encode_pingreq(), {0xc0, 0x00}},
      {"disconnect", encode_disconnect(), {0xe0, 0x00}},
  };
  // The case name goes into the failure message, because one loop checks every frame.
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.name;

  // A 65536-byte identifier cannot fit its 16-bit length prefix, so encode_connect returns an
  // error instead of a frame.
  EXPECT_EQ(encode_connect(std::string(65536, 'x'), 60, true).error(), "client identifier longer than 65535 bytes");
  // 1 type byte, 3 length bytes (the body is 65547, which lies between 16384 and 2097151), 10
  // bytes of protocol name, level, flags and keep-alive, then a 2-byte length and the id.
  EXPECT_EQ(encode_connect(std::string(65535, 'x'), 60, true)->size(), 1 + 3 + 10 + 2 + 65535u);
}

TEST(MqttPacket, RemainingLengthAndSizesAcrossVarintBoundaries) {
  // Bodies of 127/128, 16383/16384 and 2097151/2097152 bytes need 1 to 4 length bytes.
  struct Case {
    std::size_t body;
    Bytes length;
  };
  const std::vector<Case> cases = {
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {16383, {0xff, 0x7f}},
      {16384, {0x80, 0x80, 0x01}},
      {2097151, {0xff, 0xff, 0x7f}},
      {2097152, {0x80, 0x80, 0x80, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The body is a 2-byte topic length, 1 topic byte and the payload, with no packet id at QoS 0.
    // So a 128-byte body needs 125 payload bytes and gives the length bytes 0x80 0x01.
    const std::size_t payload = c.body - 2 - 1;  // topic "t", QoS 0
    Bytes p = encode_publish("t", 0, false, 0, Bytes(payload, 0xaa));
    // The frame is the type byte, the varint and the body.
    ASSERT_EQ(p.size(), 1 + c.length.size() + c.body);
    // The varint sits right after the type byte.
    EXPECT_EQ(Bytes(p.begin() + 1, p.begin() + 1 + static_cast<std::ptrdiff_t>(c.length.size())), c.length);
    // publish_size has to predict the encoded size without encoding anything.
    EXPECT_EQ(publish_size("t", 0, payload), p.size());
  }
  // At QoS 1 the 2-byte packet id counts toward the size too.
  EXPECT_EQ(publish_size("t", 1, 0), encode_publish("t", 1, false, 1, {}).size());
  EXPECT_EQ(subscribe_size("a/b"), encode_subscribe(1, "a/b", 0).size());
  EXPECT_EQ(unsubscribe_size("a/b"), encode_unsubscribe(1, "a/b").size());
}

// What a reader gives for `input`: the packets, then "more" when it needs more
// bytes or the error text.
struct Outcome {
  // Each packet as its fixed-header byte and its body.
  std::vector<std::pair<std::uint8_t, Bytes>> packets;
  // Either "more" or the reader's error text.
  std::string end;
  bool operator==(const Outcome&) const = default;
};

// Takes out by value, so the byte-by-byte run can pass its tally back in after each feed. An error
// result ends the run with its text, an empty optional ends it with "more", and anything else is
// recorded before the loop asks again.
Outcome drain(PacketReader& r, Outcome out = {}) {
  for (;;) {
    auto next = r.next();
    if (!next) {
      out.end = next.error();
      return out;
    }
    if (!*next) {
      out.end = "more";
      return out;
    }
    out.packets.emplace_back((*next)->header, (*next)->body);
  }
}

// Lets gtest print an Outcome in failure messages; it shows only the packet count and the ending.
void PrintTo(const Outcome& o, std::ostream* os) { *os << o.packets.size() << " packets, then " << o.end; }

TEST(MqttPacket, ReaderCutsTheStreamWhetherBytesComeWholeOrOneByOne) {
  struct Case {
    std::string name;
    std::size_t limit;
    Bytes input;
    Outcome expected;
  };
  // The largest varint, 0xff 0xff 0xff 0x7f, is 127 + 127·128 + 127·128² + 127·128³ = 268435455.
  // Adding 1 type byte and 4 length bytes gives 268435460. The limit includes the fixed header, so
  // a 4-byte body makes 6 bytes.
  const std::vector<Case> cases = {
      {"two packets", 100, {0xd0, 0x00, 0x40, 0x02, 0x00, 0x07}, {{{0xd0, {}}, {0x40, {0x00, 0x07}}}, "more"}},
      {"half a packet", 100, {0x30, 0x05, 0x00, 0x01}, {{}, "more"}},
      {"three length bytes so far", 100, {0x30, 0xff, 0xff, 0xff}, {{}, "more"}},
      {"fifth length byte", 1u << 30, {0x30, 0xff, 0xff, 0xff, 0xff, 0x01}, {{}, "malformed remaining length"}},
      {"largest remaining length",
       10240,
       {0x30, 0xff, 0xff, 0xff, 0x7f},
       {{}, "incoming packet of 268435460 bytes exceeds the limit of 10240"}},
      {"limit counts the fixed header",
       5,
       {0x30, 0x04, 0x00, 0x01, 't', 'x'},
       {{}, "incoming packet of 6 bytes exceeds the limit of 5"}},
      {"exactly the limit", 6, {0x30, 0x04, 0x00, 0x01, 't', 'x'}, {{{0x30, {0x00, 0x01, 't', 'x'}}}, "more"}},
      {"an error after a good packet",
       100,
       {0xd0, 0x00, 0x30, 0x80, 0x80, 0x80, 0x80},
       {{{0xd0, {}}}, "malformed remaining length"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same input is first fed in one piece.
    PacketReader whole(c.limit);
    whole.feed(c.input);
    EXPECT_EQ(drain(whole), c.expected);

    // It is then fed again one byte at a time, and must give the same outcome.
    PacketReader split(c.limit);
    Outcome got;
    for (std::uint8_t b : c.input) {
      split.feed(std::span<const std::uint8_t>(&b, 1));
      got = drain(split, std::move(got));
      // Feeding stops at the first error, since later bytes must not change what is reported.
      if (got.end != "more") break;
    }
    EXPECT_EQ(got, c.expected);
    // A failed reader stays failed.
    if (c.expected.end != "more") {
      // Asking a failed reader again returns the same error.
      EXPECT_EQ(split.next().error(), c.expected.end);
    }
  }
}

TEST(MqttPacket, ReaderHoldsOnlyWhatThePacketUnderWayNeeds) {
  // A body larger than one read arrives in pieces through space()/commit().
  Bytes big = encode_publish("t", 0, false, 0, Bytes(40000, 0x55));
  // The limit is exactly the packet size, so this also checks that a packet at the limit passes.
  PacketReader r(big.size());
  std::size_t fed = 0;
  std::optional<Packet> got;
  while (!got && fed < big.size()) {
    // space() exposes the reader's own buffer; it must not be empty while a packet is still
    // incomplete.
    auto room = r.space();
    ASSERT_FALSE(room.empty());
    // Copies no more than the reader offers and no more than is left.
    const std::size_t n = std::min(room.size(), big.size() - fed);
    std::copy_n(big.begin() + static_cast<std::ptrdiff_t>(fed), n, room.begin());
    r.commit(n);
    fed += n;
    // next() returns an empty optional until the last byte arrives, so got stays empty and the
    // loop feeds again.
    auto next = r.next();
    ASSERT_TRUE(next);
    got = std::move(*next);
  }
  ASSERT_TRUE(got);
  // The packet completes exactly when the last input byte is committed.
  EXPECT_EQ(fed, big.size());
  // 2-byte topic length + "t" + 40000 payload bytes.
  EXPECT_EQ(got->body.size(), 40000u + 3);
}

TEST(MqttPacket, Connack) {
  struct Case {
    Packet packet;
    std::string error;  // empty: accepted
  };
  // The body is two bytes: a session-present flag, then a return code. Codes 1 to 6 map to the
  // refusal texts. A body of any other length, or a header other than 0x20, is not a CONNACK.
  const std::vector<Case> cases = {
      {{0x20, {0x00, 0x00}}, ""},
      {{0x20, {0x01, 0x00}}, ""},  // session present
      {{0x20, {0x00, 0x01}}, "connection refused: unacceptable protocol version"},
      {{0x20, {0x00, 0x02}}, "connection refused: identifier rejected"},
      {{0x20, {0x00, 0x03}}, "connection refused: server unavailable"},
      {{0x20, {0x00, 0x04}}, "connection refused: bad user name or password"},
      {{0x20, {0x00, 0x05}}, "connection refused: not authorized"},
      {{0x20, {0x00, 0x06}}, "connection refused: refused"},
      {{0x20, {0x00}}, "expected CONNACK"},
      {{0x20, {0x00, 0x00, 0x00}}, "expected CONNACK"},
      {{0x30, {0x00, 0x00}}, "expected CONNACK"},
  };
  for (const auto& c : cases) {
    auto r = decode_connack(c.packet);
    // An accepted CONNACK is compared as the empty string.
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.error;
  }
}

TEST(MqttPacket, Publish) {
  // Header 0x3b = type 3 with DUP (0x08), QoS 1 (0x02) and retain (0x01). The body is topic length
  // 3, "a/b", packet id 0x0102, and then the payload 0xff.
  auto ok = decode_publish({0x3b, cat({{0x00, 0x03}, bytes("a/b"), {0x01, 0x02, 0xff}})});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->dup);
  EXPECT_EQ(ok->qos, 1);
  EXPECT_TRUE(ok->retain);
  EXPECT_EQ(ok->topic, "a/b");
  EXPECT_EQ(ok->pkid, 0x0102);
  EXPECT_EQ(ok->payload, (Bytes{0xff}));

  // At QoS 0 no packet id is read, so pkid is 0, and a body that ends after the topic gives an
  // empty payload.
  auto plain = decode_publish({0x30, {0x00, 0x01, 't'}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->dup);
  EXPECT_EQ(plain->pkid, 0);
  EXPECT_TRUE(plain->payload.empty());

  struct Case {
    std::string name;
    Packet packet;
    std::string error;
  };
  // Header 0x36 sets both QoS bits, which is QoS 3.
  const std::vector<Case> cases = {
      {"QoS 3", {0x36, {0x00, 0x01, 't', 0x00, 0x01}}, "malformed PUBLISH (QoS 3)"},
      {"no topic length", {0x30, {0x00}}, "malformed PUBLISH"},
      {"topic longer than the body", {0x30, {0x00, 0x05, 't'}}, "malformed PUBLISH"},
      {"QoS 1 without packet id", {0x32, {0x00, 0x01, 't', 0x00}}, "malformed PUBLISH"},
      {"packet id 0", {0x34, {0x00, 0x01, 't', 0x00, 0x00}}, "PUBLISH with packet identifier 0"},
      {"topic not UTF-8", {0x30, {0x00, 0x02, 0xc3, 0x28}}, "PUBLISH topic is not UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = decode_publish(c.packet);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(MqttPacket, AcknowledgementId) {
  // The packet id is the first two body bytes, read big-endian.
  EXPECT_EQ(decode_packet_id({0x40, {0x12, 0x34}}), 0x1234);
  // Bytes after the id are allowed.
  EXPECT_EQ(decode_packet_id({0x90, {0x00, 0x07, 0x80}}), 7);  // SUBACK with its return code
  // A body shorter than two bytes is refused.
  EXPECT_EQ(decode_packet_id({0x40, {0x12}}).error(), "malformed acknowledgement");
  EXPECT_EQ(decode_packet_id({0xb0, {}}).error(), "malformed acknowledgement");
}

}  // namespace
}  // namespace panelwright::mqtt
