// The MQTT plugin against a real mosquitto broker (plain, TLS, client
// certificates), a TLS endpoint that records the ALPN protocols offered, and a
// scripted broker for the faults mosquitto won't produce.
#include "src/plugins/commands.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/fake_peer.hpp"
#include "tests/support/mosquitto.hpp"
#include "tests/support/plugin_page.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <condition_variable>

namespace panelwright {
namespace {

using json::Value;
using testing::Event;
using testing::kNull;
using testing::PluginPage;
using testing::rejected;
using testing::str;
using namespace std::chrono_literals;

auto has_event(const std::string& id, const std::string& kind) {
  return [id, kind](const Event& e) {
    return e.channel == "plugin://mqtt" && e.value.value("id", "") == id && e.value["event"].contains(kind);
  };
}

// Message events carry the topic under event.message.topic, so this narrows has_event to a single
// topic.
auto message_on(const std::string& id, const std::string& topic) {
  return [id, topic](const Event& e) {
    return has_event(id, "message")(e) && e.value["event"]["message"]["topic"] == topic;
  };
}

std::size_t count(const std::vector<Event>& events, const std::function<bool(const Event&)>& pred) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), pred));
}

// The bridge is shared with the plugin, so tests can check through `contains` whether an id is
// still registered.
struct Page {
  std::shared_ptr<mqtt::Bridge> bridge = std::make_shared<mqtt::Bridge>();
  PluginPage page{make_mqtt_plugin(bridge)};

  // tlsOptions is added only when given. Its presence, not the URI scheme, decides the transport.
  std::string connect(const std::string& id, const std::string& uri, std::optional<Value> tls = std::nullopt) {
    Value args{{"id", id}, {"uri", uri}};
    if (tls) args["tlsOptions"] = *tls;
    return str(page.call("connect", args));
  }
  std::string subscribe(const std::string& id, const std::string& topic, unsigned qos) {
    return str(page.call("subscribe", Value{{"id", id}, {"topic", topic}, {"qos", qos}}));
  }
  std::string unsubscribe(const std::string& id, const std::string& topic) {
    return str(page.call("unsubscribe", Value{{"id", id}, {"topic", topic}}));
  }
  std::string publish(const std::string& id, const std::string& topic, unsigned qos, bool retain,
                      std::vector<std::uint8_t> payload) {
    // The payload bytes become a JSON array of numbers, the same form in which message events
    // report them.
    return str(page.call(
        "publish", Value{{"id", id}, {"topic", topic}, {"qos", qos}, {"retain", retain}, {"payload", Value(payload)}}));
  }
  std::string disconnect(const std::string& id) { return str(page.call("disconnect", Value{{"id", id}})); }

  // Both waits return false when no matching event arrives within the limit.
  bool connected(const std::string& id, std::chrono::milliseconds limit = 10s) {
    return page.wait_event(has_event(id, "connect"), limit).has_value();
  }
  bool dropped(const std::string& id, std::chrono::milliseconds limit = 10s) {
    return page.wait_event(has_event(id, "disconnect"), limit).has_value();
  }
};

class MqttBroker : public ::testing::Test {
 protected:
  // One broker serves the whole suite, and it is torn down after its last test.
  static void SetUpTestSuite() { broker_ = new testing::Mosquitto("mqtt-peers"); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  static std::string plain(const std::string& query = "") {
    return "mqtt://127.0.0.1:" + std::to_string(broker_->plain_port()) + query;
  }
  // Reads a certificate file from the broker's certificate directory as a byte array Value, the
  // form tlsOptions takes.
  static Value bytes_of(const std::string& cert_file) {
    return Value(testing::read_bytes(broker_->certs() / cert_file));
  }
  static testing::Mosquitto* broker_;
};
testing::Mosquitto* MqttBroker::broker_ = nullptr;

TEST_F(MqttBroker, ConnectSubscribePublishAndDisconnect) {
  Page p;
  // connect answers null at once. Whether the connection was actually made arrives later as an
  // event.
  ASSERT_EQ(p.connect("p", plain("?client_id=pw-main")), kNull);
  ASSERT_TRUE(p.connected("p"));
  // The broker's log line pins the client id and the session options it received. Its bracketed
  // fields serve as the reference for a connection with no other options.
  EXPECT_TRUE(testing::wait_for_text(broker_->log_path(), "as pw-main (p2, c1, k60)"));

  ASSERT_EQ(p.subscribe("p", "pw/main/#", 2), kNull);
  // The three publishes cover QoS 0, 1 and 2. Only QoS 0 carries pkid 0, while the others must
  // carry a nonzero id.
  EXPECT_EQ(p.publish("p", "pw/main/q0", 0, false, {0, 1, 255}), kNull);
  EXPECT_EQ(p.publish("p", "pw/main/q1", 1, false, {}), kNull);
  EXPECT_EQ(p.publish("p", "pw/main/q2", 2, false, {7}), kNull);

  auto q0 = p.page.wait_event(message_on("p", "pw/main/q0"));
  ASSERT_TRUE(q0);
  EXPECT_EQ(
      q0->text,
      R"({"id":"p","event":{"message":{"dup":false,"qos":0,"retain":false,"topic":"pw/main/q0","pkid":0,"payload":[0,1,255]}}})");
  for (auto [topic, qos] : {std::pair{"pw/main/q1", 1}, std::pair{"pw/main/q2", 2}}) {
    auto m = p.page.wait_event(message_on("p", topic));
    ASSERT_TRUE(m) << topic;
    EXPECT_EQ(m->value["event"]["message"]["qos"], qos);
    EXPECT_NE(m->value["event"]["message"]["pkid"], 0);
  }

  // Another client's message arrives as well.
  testing::sh("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_->plain_port()) + " -t pw/main/ext -q 1 -m hi");
  auto ext = p.page.wait_event(message_on("p", "pw/main/ext"));
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->value["event"]["message"]["payload"], Value::parse("[104,105]"));

  // Refusals keep the connection.
  EXPECT_EQ(p.subscribe("p", "pw/main/x", 3), rejected("Invalid QoS"));
  EXPECT_EQ(p.publish("p", "pw/main/x", 3, false, {}), rejected("Invalid QoS"));
  EXPECT_EQ(p.subscribe("p", "pw/#/x", 0), rejected("Failed to subscribe to topic pw/#/x"));
  EXPECT_EQ(p.unsubscribe("p", ""), rejected("Failed to unsubscribe to topic "));
  EXPECT_EQ(p.publish("p", "pw/+", 0, false, {}), rejected("Failed to publish to topic pw/+"));
  EXPECT_EQ(p.publish("p", "pw/main/big", 0, false, std::vector<std::uint8_t>(10240)),
            rejected("Failed to publish to topic pw/main/big"));

  ASSERT_EQ(p.unsubscribe("p", "pw/main/#"), kNull);
  EXPECT_EQ(p.publish("p", "pw/main/after", 0, false, {1}), kNull);
  // After the unsubscribe, a message on the old filter must not arrive within 300 ms.
  EXPECT_FALSE(p.page.wait_event(message_on("p", "pw/main/after"), 300ms));

  ASSERT_EQ(p.disconnect("p"), kNull);
  // Disconnecting on request produces no disconnect event.
  EXPECT_FALSE(p.dropped("p", 300ms));
  EXPECT_EQ(p.publish("p", "pw/main/q0", 0, false, {}), rejected("ID p not connected."));
  EXPECT_EQ(p.disconnect("p"), rejected("ID p not disconnected."));
  EXPECT_TRUE(testing::wait_for_text(broker_->log_path(), "Client pw-main disconnected."));
}

TEST_F(MqttBroker, QueryOptionsAndRetainedMessages) {
  Page p;
  ASSERT_EQ(p.connect("pub", plain("?client_id=pw-ret&keep_alive=abc&clean_session=false")), kNull);
  ASSERT_TRUE(p.connected("pub"));
  // Compared with the default log line, the changed bracketed fields show what the query's
  // keep_alive and clean_session values did.
  EXPECT_TRUE(testing::wait_for_text(broker_->log_path(), "as pw-ret (p2, c0, k5)"));
  ASSERT_EQ(p.publish("pub", "pw/retained", 1, true, {42}), kNull);

  ASSERT_EQ(p.connect("sub", plain("?clean_session=FALSE")), kNull);
  ASSERT_TRUE(p.connected("sub"));
  // With no client_id, the bridge makes one up. The bracketed fields match a connection with no
  // options, so "FALSE" in upper case changed nothing.
  EXPECT_TRUE(testing::wait_for_text(broker_->log_path(), "as panelwright-mqtt-bridge1 (p2, c1, k60)"));
  ASSERT_EQ(p.subscribe("sub", "pw/retained", 1), kNull);
  auto m = p.page.wait_event(message_on("sub", "pw/retained"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->value["event"]["message"]["retain"], true);
  EXPECT_EQ(m->value["event"]["message"]["payload"], Value::parse("[42]"));
  EXPECT_EQ(p.publish("pub", "pw/retained", 0, true, {}), kNull);  // clears it
}

TEST_F(MqttBroker, UnreachableBrokerAnswersNullThenDisconnects) {
  Page p;
  // Nothing listens on the free port. connect still answers null, then reports a disconnect as the
  // only event, and the id is removed from the bridge.
  ASSERT_EQ(p.connect("gone", "mqtt://127.0.0.1:" + std::to_string(testing::free_port())), kNull);
  ASSERT_TRUE(p.dropped("gone"));
  EXPECT_FALSE(p.bridge->contains("gone"));
  EXPECT_EQ(p.publish("gone", "t", 0, false, {}), rejected("ID gone not connected."));
  EXPECT_EQ(p.page.events().size(), 1u);
}

TEST_F(MqttBroker, TransportFollowsTlsOptionsNotTheScheme) {
  const std::string tls_port = std::to_string(broker_->tls_port());
  const std::string cert_port = std::to_string(broker_->client_cert_port());
  const Value ca = bytes_of("ca.crt");
  struct Case {
    std::string name;
    std::string uri;
    std::optional<Value> tls;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"mqtts scheme alone is plain TCP", "mqtts://127.0.0.1:" + std::to_string(broker_->plain_port()), {}, true},
      {"skipVerification false is plain TCP", plain(), Value{{"skipVerification", false}}, true},
      {"plain TCP to a TLS listener", "mqtt://localhost:" + tls_port, Value{{"skipVerification", false}}, false},
      {"CA, host name", "mqtts://localhost:" + tls_port, Value{{"ca", ca}}, true},
      {"CA, IP address", "mqtt://127.0.0.1:" + tls_port, Value{{"ca", ca}}, true},
      {"another CA", "mqtt://localhost:" + tls_port, Value{{"ca", bytes_of("other.crt")}}, false},
      {"CA that is no certificate", "mqtt://localhost:" + tls_port, Value{{"ca", Value::parse("[1,2,3]")}}, false},
      {"any certificate accepted", "mqtt://localhost:" + tls_port, Value{{"skipVerification", true}}, true},
      {"client certificate and key", "mqtt://localhost:" + cert_port,
       Value{{"ca", ca}, {"client_cert", bytes_of("client.crt")}, {"client_key", bytes_of("client.key")}}, true},
      {"client certificate alone is ignored", "mqtt://localhost:" + cert_port,
       Value{{"ca", ca}, {"client_cert", bytes_of("client.crt")}}, false},
      {"client key alone is ignored", "mqtt://localhost:" + cert_port,
       Value{{"ca", ca}, {"client_key", bytes_of("client.key")}}, false},
  };
  Page p;
  // One Page serves every case. Each case has its own id and client_id, so events from earlier
  // cases cannot satisfy a later wait.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "tls" + std::to_string(i);
    ASSERT_EQ(p.connect(id, c.uri + (c.uri.find('?') == std::string::npos ? "?" : "&") + "client_id=" + id, c.tls),
              kNull);
    // Waits for whichever comes first, connect or disconnect, so a failing case does not burn the
    // whole wait.
    auto outcome = p.page.wait_event(
        [&](const Event& e) { return has_event(id, "connect")(e) || has_event(id, "disconnect")(e); });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->value["event"].contains("connect"), c.connects);
    // A subscribe-and-publish round trip confirms that each TLS connection carries traffic both
    // ways.
    if (c.connects && c.tls) {
      ASSERT_EQ(p.subscribe(id, "pw/tls/" + id, 1), kNull);
      ASSERT_EQ(p.publish(id, "pw/tls/" + id, 1, false, {1, 2}), kNull);
      EXPECT_TRUE(p.page.wait_event(message_on(id, "pw/tls/" + id)));
    }
  }
}

// A TLS endpoint that records the ALPN protocol list the client offers.
class AlpnEndpoint {
 public:
  // peer_ is declared last, so it is constructed after the other members and destroyed before the
  // mutex and the recorded list.
  explicit AlpnEndpoint(const testing::Certificates& certs) : peer_([this](testing::PeerConnection& c) { serve(c); }) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, (certs / "server.crt").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (certs / "server.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
           void* arg) -> int {
          auto* self = static_cast<AlpnEndpoint*>(arg);
          std::lock_guard lock(self->mutex_);
          self->offered_ = std::string(reinterpret_cast<const char*>(in), inlen);
          *out = in + 1;
          *outlen = in[0];
          return SSL_TLSEXT_ERR_OK;
        },
        this);
  }
  ~AlpnEndpoint() { SSL_CTX_free(ctx_); }
  std::uint16_t port() const { return peer_.port(); }
  std::optional<std::string> offered() {
    std::lock_guard lock(mutex_);
    return offered_;
  }
  bool handshakes() const { return handshakes_.load(); }

 private:
  // The handshake and one read take the client's first record. The endpoint then closes without
  // answering, so the page sees a disconnect.
  void serve(testing::PeerConnection& c) {
    // The handshake runs over the raw socket; the peer's framing is not used.
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c.fd());
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      unsigned char buf[256];
      SSL_read(ssl, buf, sizeof buf);  // the CONNECT packet
    }
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  std::mutex mutex_;
  std::optional<std::string> offered_;
  std::atomic<int> handshakes_{0};
  testing::FakePeer peer_;
};

TEST(MqttTls, OffersTheGivenAlpnProtocols) {
  auto dir = testing::fresh_dir("mqtt-alpn");
  testing::Certificates certs(dir);
  const Value ca(testing::read_bytes(certs / "ca.crt"));
  {
    AlpnEndpoint endpoint(certs);
    Page p;
    const std::string uri = "mqtt://localhost:" + std::to_string(endpoint.port());
    ASSERT_EQ(p.connect("a", uri, Value{{"ca", ca}, {"alpn", Value::parse("[[109,113,116,116],[120]]")}}), kNull);
    ASSERT_TRUE(p.dropped("a"));
    EXPECT_TRUE(endpoint.handshakes());
    // The two byte lists from alpn arrive as one length-prefixed protocol list.
    EXPECT_EQ(endpoint.offered(), std::string("\x04mqtt\x01x"));
  }
  {
    AlpnEndpoint endpoint(certs);
    Page p;
    ASSERT_EQ(p.connect("b", "mqtt://localhost:" + std::to_string(endpoint.port()), Value{{"ca", ca}}), kNull);
    ASSERT_TRUE(p.dropped("b"));
    EXPECT_TRUE(endpoint.handshakes());
    // With no alpn option the client offers no list, so the select callback never runs.
    EXPECT_EQ(endpoint.offered(), std::nullopt);
  }
  std::filesystem::remove_all(dir);
}

std::string fake_uri(const testing::FakePeer& peer, const std::string& query = "") {
  return "mqtt://127.0.0.1:" + std::to_string(peer.port()) + query;
}

// The client's first packet must carry the CONNECT fixed-header byte 0x10.
bool is_connect(const std::optional<testing::PeerConnection::Packet>& p) { return p && p->header == 0x10; }

TEST(MqttFakeBroker, NoConnackOrDroppedConnectionGivesDisconnect) {
  // This peer never sends a CONNACK. It keeps the socket open for up to 15 s, which is why the
  // wait for its disconnect is 15 s.
  testing::FakePeer silent([](testing::PeerConnection& c) {
    EXPECT_TRUE(is_connect(c.read_packet()));
    c.closed_by_peer(15s);
  });
  std::atomic<bool> reported{false};
  testing::FakePeer dropping([&](testing::PeerConnection& c) {
    EXPECT_TRUE(is_connect(c.read_packet()));
    c.write(testing::kConnackAccepted);
    // The connection is dropped once the page has seen it made.
    EXPECT_TRUE(testing::wait_until([&] { return reported.load(); }, 20s, "the page to see the connection"));
  });
  Page p;
  ASSERT_EQ(p.connect("silent", fake_uri(silent)), kNull);
  ASSERT_EQ(p.connect("dropping", fake_uri(dropping)), kNull);
  EXPECT_TRUE(p.connected("dropping"));
  reported = true;
  EXPECT_TRUE(p.dropped("dropping"));
  EXPECT_TRUE(p.dropped("silent", 15s));
  // A zero wait only scans the events already recorded: the silent connection must never have been
  // reported as connected.
  EXPECT_FALSE(p.page.wait_event(has_event("silent", "connect"), 0ms));
  EXPECT_FALSE(p.bridge->contains("silent"));
  EXPECT_FALSE(p.bridge->contains("dropping"));
}

TEST(MqttFakeBroker, OversizePacketEndsTheConnectionBeforeItsBody) {
  // A PUBLISH announcing 20,000 bytes, of which only the start is sent.
  std::atomic<int> closed_early{0};
  // The PUBLISH is built for a 19,995-byte payload, but only its first 64 bytes are sent. The
  // client must give up on the size in the header, and closed_early counts that it hung up within
  // 5 s.
  testing::FakePeer peer([&](testing::PeerConnection& c) {
    EXPECT_TRUE(is_connect(c.read_packet()));
    c.write(testing::kConnackAccepted);
    std::vector<std::uint8_t> publish = testing::mqtt_publish(0, "big", 0, std::vector<std::uint8_t>(19995, 'x'));
    publish.resize(64);
    c.write(publish);
    if (c.closed_by_peer(5s)) ++closed_early;
  });
  Page p;
  ASSERT_EQ(p.connect("big", fake_uri(peer)), kNull);
  EXPECT_TRUE(p.connected("big"));
  EXPECT_TRUE(p.dropped("big"));
  EXPECT_FALSE(p.page.wait_event(has_event("big", "message"), 0ms));

  // With a larger limit the same message is delivered whole.
  testing::FakePeer full([](testing::PeerConnection& c) {
    EXPECT_TRUE(is_connect(c.read_packet()));
    c.write(testing::kConnackAccepted);
    c.write(testing::mqtt_publish(0, "big", 0, std::vector<std::uint8_t>(19995, 'x')));
    c.closed_by_peer(5s);
  });
  // The topic "big" plus its two-byte length and the payload make a 20,000-byte remaining length.
  // That takes three length bytes plus the header byte, so the packet is 20,004 bytes, exactly the
  // limit given in the query.
  ASSERT_EQ(p.connect("full", fake_uri(full, "?max_incoming_packet_size=20004")), kNull);
  auto m = p.page.wait_event(has_event("full", "message"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->value["event"]["message"]["payload"].size(), 19995u);
  EXPECT_EQ(p.disconnect("full"), kNull);
  // A predicate that never matches turns this into a plain 50 ms pause.
  p.page.wait_event([](const Event&) { return false; }, 50ms);
  EXPECT_EQ(closed_early.load(), 1);
}

TEST(MqttFakeBroker, DupFlagPacketIdsAndAcknowledgements) {
  std::mutex mutex;
  std::vector<std::string> seen;  // what the broker received, in order
  // Logs each packet the broker reads as its packet type, taken from the high four bits. The
  // packet id from the first two body bytes is added, except for PUBLISH, whose body starts with
  // the topic. A missing packet is logged as "none".
  auto record = [&](const std::optional<testing::PeerConnection::Packet>& pk) {
    std::lock_guard lock(mutex);
    if (!pk) {
      seen.push_back("none");
      return;
    }
    std::string s = std::to_string(pk->header >> 4);
    if (pk->body.size() >= 2 && (pk->header >> 4) != 3) s += ":" + std::to_string(pk->body[0] << 8 | pk->body[1]);
    seen.push_back(s);
  };
  testing::FakePeer peer([&](testing::PeerConnection& c) {
    EXPECT_TRUE(is_connect(c.read_packet()));
    c.write(testing::kConnackAccepted);
    c.write(testing::mqtt_publish(0x08 | 0x02, "t/1", 7, {1}));  // QoS 1, dup
    record(c.read_packet());                                     // PUBACK 7
    c.write(testing::mqtt_publish(0x04, "t/2", 9, {2}));         // QoS 2
    record(c.read_packet());                                     // PUBREC 9
    c.write(testing::mqtt_publish(0x08 | 0x04, "t/2", 9, {2}));  // repeated before PUBREL
    record(c.read_packet());                                     // PUBREC 9 again, no second message
    c.write({0x62, 0x02, 0x00, 0x09});                           // PUBREL 9
    record(c.read_packet());                                     // PUBCOMP 9
    // The client's own QoS 2 publish.
    auto pub = c.read_packet();
    record(pub);
    if (!pub) return;
    // The client's PUBLISH body is the topic's two-byte length, then "out" (three bytes), then the
    // packet id, so the id sits at offsets 5 and 6.
    std::uint8_t hi = pub->body[2 + 3], lo = pub->body[2 + 4];
    c.write({0x50, 0x02, hi, lo});  // PUBREC
    record(c.read_packet());        // PUBREL
    c.write({0x70, 0x02, hi, lo});  // PUBCOMP
    record(c.read_packet());        // DISCONNECT
  });
  Page p;
  ASSERT_EQ(p.connect("d", fake_uri(peer)), kNull);
  ASSERT_TRUE(p.connected("d"));
  auto first = p.page.wait_event(message_on("d", "t/1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(
      first->text,
      R"({"id":"d","event":{"message":{"dup":true,"qos":1,"retain":false,"topic":"t/1","pkid":7,"payload":[1]}}})");
  auto second = p.page.wait_event(message_on("d", "t/2"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->value["event"]["message"]["pkid"], 9);
  EXPECT_EQ(second->value["event"]["message"]["dup"], false);
  // n is captured by value, because the lambda outlives the call that made it.
  auto seen_at_least = [&](std::size_t n) {
    return [&, n] {
      std::lock_guard lock(mutex);
      return seen.size() >= n;
    };
  };
  // Wait until the broker has seen the PUBCOMP, then publish.
  EXPECT_TRUE(testing::wait_until(seen_at_least(4), 20s, "the broker to see the PUBCOMP"));
  ASSERT_EQ(p.publish("d", "out", 2, false, {5}), kNull);
  EXPECT_TRUE(testing::wait_until(seen_at_least(6), 20s, "the broker to see the PUBLISH and PUBREL"));
  EXPECT_EQ(p.disconnect("d"), kNull);
  EXPECT_TRUE(testing::wait_until(seen_at_least(7), 20s, "the broker to see the DISCONNECT"));
  std::lock_guard lock(mutex);
  // "3" is the client's QoS 2 PUBLISH, "6:1" its PUBREL using packet id 1, and "14" its
  // DISCONNECT.
  EXPECT_EQ(seen, (std::vector<std::string>{"4:7", "5:9", "5:9", "7:9", "3", "6:1", "14"}));
  // The repeated QoS 2 PUBLISH sent before PUBREL must not produce a second message event.
  EXPECT_EQ(count(p.page.events(), message_on("d", "t/2")), 1u);
}

TEST(MqttFakeBroker, KeepAlivePingsAndUnansweredPingEndsTheConnection) {
  std::atomic<int> pings{0};
  testing::FakePeer peer([&](testing::PeerConnection& c) {
    EXPECT_TRUE(is_connect(c.read_packet()));
    c.write(testing::kConnackAccepted);
    // With keep_alive=1 a ping is due about every second, so a 4 s read is ample. Only the first
    // ping is answered.
    auto ping = c.read_packet(4s);
    if (!ping || ping->header != 0xC0) return;
    ++pings;
    c.write({0xD0, 0x00});
    ping = c.read_packet(4s);
    if (!ping || ping->header != 0xC0) return;
    ++pings;
    // The second ping is left unanswered, so the client has to close the connection on its own
    // within 6 s.
    c.closed_by_peer(6s);  // never answered
  });
  Page p;
  ASSERT_EQ(p.connect("ka", fake_uri(peer, "?keep_alive=1")), kNull);
  ASSERT_TRUE(p.connected("ka"));
  EXPECT_TRUE(p.dropped("ka", 10s));
  EXPECT_EQ(pings.load(), 2);
}

// The peer holds its CONNACK back. Publish calls are answered while the request queue has room,
// and the peer sends CONNACK only after ten answers, plus 700 ms in which an eleventh must not
// come.
TEST(MqttFakeBroker, RequestQueueHoldsTenUntilTheBrokerAccepts) {
  std::atomic<bool> acknowledged{false};
  std::atomic<int> answered{0};
  std::mutex mutex;
  std::vector<std::string> topics;
  testing::FakePeer peer([&](testing::PeerConnection& c) {
    EXPECT_TRUE(is_connect(c.read_packet()));
    // The broker accepts once the ten queued requests have been answered and
    // the eleventh has been left waiting for 700 ms.
    EXPECT_TRUE(testing::wait_until([&] { return answered.load() >= 10; }, 20s, "ten answered requests"));
    testing::poll_until([&] { return answered.load() > 10; }, 700ms);
    acknowledged = true;
    c.write(testing::kConnackAccepted);
    for (int i = 0; i < 12; ++i) {
      auto p = c.read_packet();
      if (!p) return;
      std::lock_guard lock(mutex);
      // Reads the topic from the body with the low byte as its length, which holds for these short
      // "q/N" topics.
      topics.emplace_back(p->body.begin() + 2, p->body.begin() + 2 + p->body[1]);
    }
    c.closed_by_peer(5s);
  });
  Page p;
  ASSERT_EQ(p.connect("q", fake_uri(peer)), kNull);
  std::vector<bool> answered_before_ack;
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(p.publish("q", "q/" + std::to_string(i), 0, false, {}), kNull);
    // Records, for each publish, whether CONNACK had not yet been sent when the call returned. The
    // eleventh call can only return after it was sent.
    answered_before_ack.push_back(!acknowledged.load());
    ++answered;
  }
  // Ten fit in the queue; the eleventh waits for the connection.
  EXPECT_EQ(std::count(answered_before_ack.begin(), answered_before_ack.end(), true), 10);
  EXPECT_TRUE(testing::wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return topics.size() == 12;
      },
      20s, "the broker to receive twelve messages"));
  std::lock_guard lock(mutex);
  ASSERT_EQ(topics.size(), 12u);
  // All twelve arrive in the order they were published, including the ten that were queued before
  // the connection was accepted.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(topics[i], "q/" + std::to_string(i));
  EXPECT_EQ(p.disconnect("q"), kNull);
}

TEST(MqttFakeBroker, ConnectWithAnIdInUseReplacesTheConnection) {
  std::atomic<int> disconnects{0};
  std::atomic<int> closed{0};
  testing::FakePeer peer([&](testing::PeerConnection& c) {
    EXPECT_TRUE(is_connect(c.read_packet()));
    c.write(testing::kConnackAccepted);
    // The first connection should get a DISCONNECT (0xE0) when it is replaced. Counting it, and
    // the close that follows, shows the old connection was ended properly.
    auto next = c.read_packet(15s);
    if (next && next->header == 0xE0) ++disconnects;
    if (c.closed_by_peer(5s)) ++closed;
  });
  Page p;
  ASSERT_EQ(p.connect("x", fake_uri(peer)), kNull);
  ASSERT_TRUE(p.connected("x"));
  auto before = p.page.events().size();
  ASSERT_EQ(p.connect("x", fake_uri(peer)), kNull);
  // Only events after `before` are searched, so the old connect event cannot satisfy the wait for
  // the new one.
  ASSERT_TRUE(p.page.wait_event(has_event("x", "connect"), 10s, before));
  EXPECT_EQ(peer.accepted(), 2);
  EXPECT_TRUE(testing::wait_until([&] { return closed.load() >= 1; }, 20s, "the first connection to close"));
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(disconnects.load(), 1);

  // A connect that fails to parse its URI still removes and closes the existing connection under
  // that id, and it reports no disconnect event for it.
  ASSERT_EQ(p.connect("x", "mqtt://"), rejected("Failed to parse uri mqtt://"));
  EXPECT_FALSE(p.bridge->contains("x"));
  EXPECT_TRUE(testing::wait_until([&] { return closed.load() >= 2; }, 20s, "the second connection to close"));
  EXPECT_EQ(closed.load(), 2);
  EXPECT_EQ(p.publish("x", "t", 0, false, {}), rejected("ID x not connected."));
  EXPECT_EQ(count(p.page.events(), has_event("x", "disconnect")), 0u);
}

// What one client reported, as its handlers saw it.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;
  std::optional<std::string> reason;

  // The predicate is checked under the mutex and re-checked on each notification, until the limit
  // runs out.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }
};

// The one-second keep-alive and the 300 ms connect limit are what end the stalled cases quickly.
std::shared_ptr<mqtt::Client> start_client(std::uint16_t port, const std::shared_ptr<Seen>& seen) {
  mqtt::ClientOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.client_id = "hostile";
  o.keep_alive = 1;
  o.connect_timeout = 300ms;
  mqtt::Handlers h;
  h.on_connect = [seen] {
    std::lock_guard lock(seen->mutex);
    seen->connected = true;
    seen->changed.notify_all();
  };
  h.on_error = [seen](std::string reason) {
    std::lock_guard lock(seen->mutex);
    seen->reason = std::move(reason);
    seen->changed.notify_all();
  };
  auto client = mqtt::Client::create(std::move(o), std::move(h));
  client->start();
  return client;
}

// Accepts the connection, then runs `then`.
testing::FakePeer::Script after_connack(std::function<void(testing::PeerConnection&)> then) {
  return [then](testing::PeerConnection& c) {
    if (!is_connect(c.read_packet())) return;
    c.write(testing::kConnackAccepted);
    then(c);
  };
}

// Writes `packet` again and again until the client hangs up (or stops reading,
// when `blocked` is given) or `cap` bytes have gone out.
void flood(testing::PeerConnection& c, const std::vector<std::uint8_t>& packet, std::size_t cap,
           std::atomic<bool>* blocked = nullptr) {
  // The packet is repeated into a batch of at least 64 KiB, so each write pushes a lot of data.
  std::vector<std::uint8_t> batch;
  while (batch.size() < 64 * 1024) batch.insert(batch.end(), packet.begin(), packet.end());
  if (blocked) {
    // The 500 ms send timeout makes a write fail once the client stops reading. Shrinking this
    // socket's receive buffer makes the unread answers from the client back up sooner.
    timeval limit{0, 500 * 1000};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int small = 4096;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  // Writing stops at `cap` bytes or at the first failed write. Only a failed write marks the flood
  // as blocked.
  for (std::size_t sent = 0; sent < cap; sent += batch.size()) {
    if (!c.write(batch)) {
      if (blocked) *blocked = true;
      return;
    }
  }
}

// Each misbehaviour ends the connection with its own reason, and the end is
// reported: stalls are ended by the short keep-alive (1 s) and connect limit
// (300 ms) set here. After the end, a request is refused at once.
TEST(MqttHostileBroker, EachFaultEndsTheConnectionWithItsFirstCause) {
  std::atomic<bool> flood_blocked{false};
  struct Case {
    std::string name;
    testing::FakePeer::Script script;
    std::string reason;
    bool connects = true;
    // Requests made once connected; the text of the first refused one.
    std::function<std::string(mqtt::Client&)> drive = {};
  };
  const std::string ping_unanswered = "no answer to the keep-alive ping";
  // Keeps the socket open, up to 10 s, until the client closes it.
  auto hold = [](testing::PeerConnection& c) { c.closed_by_peer(10s); };
  std::vector<Case> cases;
  // With no CONNACK, the 300 ms connect limit ends the attempt before any connect is reported.
  cases.push_back({"no CONNACK",
                   [hold](testing::PeerConnection& c) {
                     c.read_packet();
                     hold(c);
                   },
                   "no connection acknowledgement in time", false});
  cases.push_back({"refused",
                   [](testing::PeerConnection& c) {
                     c.read_packet();
                     // A CONNACK carrying a refusal code. The code must be turned into the
                     // readable reason given below.
                     c.write({0x20, 0x02, 0x00, 0x05});
                   },
                   "connection refused: not authorized", false});
  cases.push_back({"PUBLISH before CONNACK",
                   [](testing::PeerConnection& c) {
                     c.read_packet();
                     c.write(testing::mqtt_publish(0, "t", 0, {}));
                   },
                   "expected CONNACK", false});
  // The script returns at once after CONNACK, so the client reads end of file.
  cases.push_back({"hangs up after CONNACK", after_connack([](testing::PeerConnection&) {}), "End of file"});
  cases.push_back({"silent after CONNACK", after_connack(hold), ping_unanswered});
  // The announced five-byte PUBLISH never completes. The partial packet does not count as an
  // answer to the keep-alive ping.
  cases.push_back({"half a packet, then silence", after_connack([hold](testing::PeerConnection& c) {
                     c.write({0x30, 0x05, 0x00});
                     hold(c);
                   }),
                   ping_unanswered});
  // An MQTT remaining length has at most four bytes, so a fifth byte after four continuation bytes
  // is malformed.
  cases.push_back({"five length bytes", after_connack([hold](testing::PeerConnection& c) {
                     c.write({0x30, 0xff, 0xff, 0xff, 0xff, 0x01});
                     hold(c);
                   }),
                   "malformed remaining length"});
  // Four length bytes at their largest give 127 + 127·128 + 127·128² + 127·128³ = 268,435,455. The
  // reported size also counts the five header bytes, so it reads 268,435,460.
  cases.push_back({"largest remaining length", after_connack([hold](testing::PeerConnection& c) {
                     c.write({0x30, 0xff, 0xff, 0xff, 0x7f});
                     hold(c);
                   }),
                   "incoming packet of 268435460 bytes exceeds the limit of 10240"});
  cases.push_back({"reserved packet type", after_connack([hold](testing::PeerConnection& c) {
                     c.write({0xf0, 0x00});
                     hold(c);
                   }),
                   "unexpected packet type 15"});
  cases.push_back({"second CONNACK", after_connack([hold](testing::PeerConnection& c) {
                     c.write(testing::kConnackAccepted);
                     hold(c);
                   }),
                   "unexpected packet type 2"});
  cases.push_back({"PUBLISH with QoS 3", after_connack([hold](testing::PeerConnection& c) {
                     c.write({0x36, 0x05, 0x00, 0x01, 't', 0x00, 0x01});
                     hold(c);
                   }),
                   "malformed PUBLISH (QoS 3)"});
  cases.push_back({"PUBACK without id", after_connack([hold](testing::PeerConnection& c) {
                     c.write({0x40, 0x00});
                     hold(c);
                   }),
                   "malformed acknowledgement"});
  // A flood of acknowledgements is consumed but is no answer to the ping, so keep-alive still ends
  // the connection.
  cases.push_back({"endless PUBACKs, no PINGRESP", after_connack([](testing::PeerConnection& c) {
                     flood(c, {0x40, 0x02, 0x12, 0x34}, 256u << 20);
                     c.closed_by_peer(10s);
                   }),
                   ping_unanswered});
  cases.push_back({"QoS 1 flood that never reads the answers", after_connack([&](testing::PeerConnection& c) {
                     flood(c, testing::mqtt_publish(0x02, "t", 1, {}), 256u << 20, &flood_blocked);
                     c.closed_by_peer(10s);
                   }),
                   ping_unanswered});
  // The peer answers pings but never acknowledges a publish. The 70,000 QoS 1 publishes are more
  // than the 16-bit packet ids can hold, so the client runs out of ids and ends the connection.
  cases.push_back({"never acknowledges a QoS 1 publish", after_connack([](testing::PeerConnection& c) {
                     while (auto packet = c.read_packet(5s)) {
                       if (packet->header == 0xc0) c.write({0xd0, 0x00});
                     }
                   }),
                   "no free packet identifier", true, [](mqtt::Client& client) {
                     auto many = [](mqtt::Client& cl) -> runtime::Task<std::string> {
                       for (int i = 0; i < 70000; ++i) {
                         auto task = cl.publish("t", 1, false, {});
                         auto r = co_await std::move(task);
                         if (!r) co_return r.error();
                       }
                       co_return "all accepted";
                     };
                     return runtime::block_on(many(client));
                   }});

  struct Running {
    std::unique_ptr<testing::FakePeer> peer;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::shared_ptr<mqtt::Client> client;
  };
  // Every client starts before any is checked, so the keep-alive and connect stalls all run at the
  // same time.
  std::vector<Running> running(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    running[i].peer = std::make_unique<testing::FakePeer>(cases[i].script);
    running[i].client = start_client(running[i].peer->port(), running[i].seen);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto& r = running[i];
    SCOPED_TRACE(c.name);
    if (c.drive) {
      // Cases with a drive step wait until connected, then expect the first refused request to
      // give the end-of-connection text.
      ASSERT_TRUE(r.seen->wait([&] { return r.seen->connected; }));
      EXPECT_EQ(c.drive(*r.client), "the connection has ended");
    }
    ASSERT_TRUE(r.seen->wait([&] { return r.seen->reason.has_value(); }));
    EXPECT_EQ(*r.seen->reason, c.reason);
    EXPECT_EQ(r.seen->connected, c.connects);
    // Once the connection has ended, a new request is refused at once with the same text.
    auto after = runtime::block_on(r.client->publish("t", 0, false, {}));
    EXPECT_EQ(after.error(), "the connection has ended");
  }
  // The flooded client stopped reading instead of queueing answers without end.
  EXPECT_TRUE(flood_blocked.load());
  // Stops each client, since they were left running while the other cases were checked.
  for (auto& r : running) r.client->stop();
}

// The page sees {"disconnect": []}; the reason goes to standard output.
TEST(MqttHostileBroker, TheEndLineGivesTheFirstCause) {
  testing::FakePeer peer(after_connack([](testing::PeerConnection& c) {
    c.write({0x30, 0x05, 0x00});
    c.closed_by_peer(10s);
  }));
  // Capture starts before the page exists, so the line printed when the connection ends is caught.
  auto printed = testing::capture_stdout();
  Page p;
  ASSERT_EQ(p.connect("half", fake_uri(peer, "?keep_alive=1")), kNull);
  ASSERT_TRUE(p.connected("half"));
  EXPECT_TRUE(p.dropped("half", 20s));
  const std::string out = printed.finish();
  // The half-sent PUBLISH is not reported as the cause. The printed reason is the unanswered ping
  // that actually ended the connection.
  EXPECT_NE(out.find("MQTT connection half ended: no answer to the keep-alive ping\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace panelwright
