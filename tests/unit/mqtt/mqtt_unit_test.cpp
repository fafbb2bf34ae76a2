/*
 * Tests the MQTT plugin's pure parts and its command surface: connection options from a URI, TLS
 * options from JSON, per-command argument errors through a PluginPage, event JSON texts, and topic
 * name and filter rules. The plugin is built on a fresh Bridge with no connections, so a command
 * that passes its argument checks reaches the registry and fails there as not connected.
 */
#include "src/plugins/commands.hpp"
#include "tests/support/plugin_page.hpp"

#include <gtest/gtest.h>

namespace panelwright {
namespace {

using testing::rejected;
using testing::str;

// Dereferenced without a check, so it serves only for the test's own valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(MqttUri, AddressRules) {
  struct Case {
    std::string uri;
    std::string host;
    std::uint16_t port;
    std::string client_id;
    std::uint16_t keep_alive;
    bool clean;
    std::size_t max_in, max_out;
  };
  const std::string d(mqtt::kDefaultClientId);
  // Port 1883 is used unless the scheme is mqtts or a port is given; mqtts+ws and tcp keep 1883.
  // The first client_id wins, percent-decoded. keep_alive defaults to 60 when absent, but an
  // empty, negative, non-numeric or trailing-text value gives 5; "%2B30" decodes to "+30" and is
  // read as 30, and 0 is kept. Only an exact "false" turns clean_session off, and its first
  // occurrence wins. Packet sizes default to 10240 and keep the default on a bad value.
  const std::vector<Case> cases = {
      {"mqtt://localhost", "localhost", 1883, d, 60, true, 10240, 10240},
      {"mqtts://broker.example", "broker.example", 8883, d, 60, true, 10240, 10240},
      {"mqtt://broker.example:8883", "broker.example", 8883, d, 60, true, 10240, 10240},
      {"MQTTS://h", "h", 8883, d, 60, true, 10240, 10240},  // schemes are lower-cased by the parser
      {"mqtts+ws://h", "h", 1883, d, 60, true, 10240, 10240},
      {"tcp://h:1234", "h", 1234, d, 60, true, 10240, 10240},
      {"mqtt://[::1]:1884", "::1", 1884, d, 60, true, 10240, 10240},
      {"mqtt://h?client_id=plate%201&client_id=other", "h", 1883, "plate 1", 60, true, 10240, 10240},
      {"mqtt://h?keep_alive=abc", "h", 1883, d, 5, true, 10240, 10240},
      {"mqtt://h?keep_alive=%2B30", "h", 1883, d, 30, true, 10240, 10240},
      {"mqtt://h?keep_alive=", "h", 1883, d, 5, true, 10240, 10240},
      {"mqtt://h?keep_alive=-1", "h", 1883, d, 5, true, 10240, 10240},
      {"mqtt://h?keep_alive=0", "h", 1883, d, 0, true, 10240, 10240},
      {"mqtt://h?keep_alive=1+", "h", 1883, d, 5, true, 10240, 10240},
      {"mqtt://h?clean_session=FALSE", "h", 1883, d, 60, true, 10240, 10240},
      {"mqtt://h?clean_session=false", "h", 1883, d, 60, false, 10240, 10240},
      {"mqtt://h?clean_session=false&clean_session=true", "h", 1883, d, 60, false, 10240, 10240},
      {"mqtt://h?max_incoming_packet_size=100&max_outgoing_packet_size=x", "h", 1883, d, 60, true, 100, 10240},
      {"mqtt://h?max_outgoing_packet_size=1048576", "h", 1883, d, 60, true, 10240, 1048576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto o = mqtt::options_from_uri(c.uri);
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
    EXPECT_EQ(o->client_id, c.client_id);
    EXPECT_EQ(o->keep_alive, c.keep_alive);
    EXPECT_EQ(o->clean_session, c.clean);
    EXPECT_EQ(o->max_incoming_packet_size, c.max_in);
    EXPECT_EQ(o->max_outgoing_packet_size, c.max_out);
    // Every case gives a request capacity of 10 and tls off, even for mqtts, so the URI alone
    // never turns TLS on here.
    EXPECT_EQ(o->request_capacity, 10u);
    EXPECT_FALSE(o->tls);
  }
  EXPECT_EQ(mqtt::kDefaultClientId.size(), 24u);
  for (std::string bad : {"", "localhost:1883", "mqtt:", "mqtt:broker", "mqtt:///path", "mqtt://", "http://[::1"}) {
    // Each refused URI yields an error text that repeats the input.
    EXPECT_EQ(mqtt::options_from_uri(bad).error(), "Failed to parse uri " + bad) << bad;
  }
}

TEST(MqttTlsOptions, Forms) {
  // Returns the options read, or nullopt for "no TLS"; a read failure fails the test.
  auto ok = [](std::string_view text) {
    auto r = read_tls_options(parse(text));
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
    return r ? *r : std::nullopt;
  };
  // null and skipVerification false both mean no TLS options. true gives options with verification
  // off.
  EXPECT_FALSE(ok("null"));
  EXPECT_FALSE(ok(R"({"skipVerification": false})"));
  auto skip = ok(R"({"skipVerification": true})");
  ASSERT_TRUE(skip);
  EXPECT_FALSE(skip->verify);

  // Byte arrays become Bytes, and alpn is a list of byte lists.
  auto full = ok(R"({"ca": [1, 2], "alpn": [[109, 113], [104]], "client_cert": [3], "client_key": [4]})");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->verify);
  EXPECT_EQ(full->ca, (mqtt::Bytes{1, 2}));
  EXPECT_EQ(full->alpn, (std::vector<mqtt::Bytes>{{109, 113}, {104}}));
  EXPECT_EQ(full->client_cert, (mqtt::Bytes{3}));
  EXPECT_EQ(full->client_key, (mqtt::Bytes{4}));

  // An empty ca array still selects the ca form, a null alpn reads as empty, and a client key is
  // accepted without a certificate.
  auto ca_only = ok(R"({"ca": [], "alpn": null, "client_key": [4]})");
  ASSERT_TRUE(ca_only);
  EXPECT_TRUE(ca_only->alpn.empty());
  EXPECT_FALSE(ca_only->client_cert);
  EXPECT_TRUE(ca_only->client_key);

  for (std::string_view bad :
       {R"({})", R"({"skipVerification": 1})", R"({"ca": "pem text"})", R"({"ca": [256]})",
        R"({"ca": [1], "alpn": [1]})", R"({"ca": [1], "client_cert": true})", "true", "[]", R"("skipVerification")"}) {
    // Every shape matching neither form yields one error text: an empty object, a non-boolean
    // flag, a string ca, a value over 255, a flat alpn, a boolean certificate, or a non-object.
    auto r = read_tls_options(parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "data did not match any variant of untagged enum TlsOptions") << bad;
  }
}

TEST(MqttPlugin, ArgumentErrorsNameTheCommandAndKey) {
  testing::PluginPage page(make_mqtt_plugin(std::make_shared<mqtt::Bridge>()));
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // Errors name the key and the command, with the value described as json's describe does. qos
  // must fit in u8: 256 and -1 are invalid values, and 1.0 is an invalid type. qos 3 fits in u8,
  // so it passes the argument checks and reaches the registry.
  const std::vector<Case> cases = {
      {"connect", R"({"uri": "mqtt://h"})",
       "invalid args `id` for command `connect`: command connect missing required key id"},
      {"connect", R"({"id": 5, "uri": "mqtt://h"})",
       "invalid args `id` for command `connect`: invalid type: integer `5`, expected a string"},
      {"connect", R"({"id": "a"})",
       "invalid args `uri` for command `connect`: command connect missing required key uri"},
      {"connect", R"({"id": "a", "uri": "mqtt://h", "tlsOptions": {"ca": "x"}})",
       "invalid args `tlsOptions` for command `connect`: data did not match any variant of untagged enum TlsOptions"},
      {"subscribe", R"({"id": "a", "topic": "t", "qos": 256})",
       "invalid args `qos` for command `subscribe`: invalid value: integer `256`, expected u8"},
      {"subscribe", R"({"id": "a", "topic": "t", "qos": -1})",
       "invalid args `qos` for command `subscribe`: invalid value: integer `-1`, expected u8"},
      {"subscribe", R"({"id": "a", "topic": "t", "qos": 1.0})",
       "invalid args `qos` for command `subscribe`: invalid type: floating point `1.0`, expected u8"},
      {"subscribe", R"({"id": "a", "qos": 0})",
       "invalid args `topic` for command `subscribe`: command subscribe missing required key topic"},
      {"unsubscribe", R"({"id": "a", "topic": null})",
       "invalid args `topic` for command `unsubscribe`: invalid type: null, expected a string"},
      {"publish", R"({"id": "a", "topic": "t", "qos": 0, "retain": 0, "payload": []})",
       "invalid args `retain` for command `publish`: invalid type: integer `0`, expected a boolean"},
      {"publish", R"({"id": "a", "topic": "t", "qos": 0, "retain": false, "payload": "hi"})",
       "invalid args `payload` for command `publish`: invalid type: string \"hi\", expected a sequence"},
      {"publish", R"({"id": "a", "topic": "t", "qos": 0, "retain": false, "payload": [1, 300]})",
       "invalid args `payload` for command `publish`: invalid value: integer `300`, expected u8"},
      {"publish", R"({"id": "a", "topic": "t", "qos": 0, "retain": false})",
       "invalid args `payload` for command `publish`: command publish missing required key payload"},
      {"disconnect", R"({})", "invalid args `id` for command `disconnect`: command disconnect missing required key id"},
      // Arguments are read before the registry is asked.
      {"publish", R"({"id": "nobody", "topic": "t", "qos": 3, "retain": false, "payload": []})",
       "ID nobody not connected."},
      {"subscribe", R"({"id": "nobody", "topic": "t", "qos": 0})", "ID nobody not connected."},
      {"unsubscribe", R"({"id": "nobody", "topic": "t"})", "ID nobody not connected."},
      {"disconnect", R"({"id": "nobody"})", "ID nobody not disconnected."},
      {"connect", R"({"id": "a", "uri": "no host"})", "Failed to parse uri no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(str(page.call(c.command, parse(c.args))), rejected(c.error));
  }
  // An unknown command gives "error unknown" rather than a rejection naming a key.
  EXPECT_EQ(str(page.call("nonsense", parse("{}"))), "error unknown");
  // A bytes payload fails at the first required key, id.
  auto bytes = page.call("connect", json::Bytes{1, 2});
  EXPECT_EQ(str(bytes), rejected("invalid args `id` for command `connect`: command connect expected a value for key "
                                 "id but the IPC call used a bytes payload"));
}

TEST(MqttEvents, Texts) {
  mqtt::Message m{true, 1, false, "a/\"b\"", 7, {0, 255, 10}};
  // The message's fields appear in declaration order, the topic's quotes are escaped, and the
  // payload bytes are written as numbers.
  EXPECT_EQ(
      mqtt::message_event_json("p1", m),
      R"({"id":"p1","event":{"message":{"dup":true,"qos":1,"retain":false,"topic":"a/\"b\"","pkid":7,"payload":[0,255,10]}}})");
  EXPECT_EQ(mqtt::connect_event_json("p1"), R"({"id":"p1","event":{"connect":[]}})");
  // The id is escaped as a JSON string too.
  EXPECT_EQ(mqtt::disconnect_event_json("p\n"), R"({"id":"p\n","event":{"disconnect":[]}})");
}

TEST(MqttTopics, Validity) {
  // A name must be non-empty and valid UTF-8, without wildcards or NUL; empty levels such as
  // "a//b" or "/" are allowed.
  for (auto t : {"a", "a/b", "/", "a//b", "ü/x"}) EXPECT_TRUE(mqtt::valid_topic_name(t)) << t;
  for (std::string_view t : std::initializer_list<std::string_view>{"", "a/+", "#", "a/b#", std::string_view("a\0b", 3),
                                                                    std::string_view("\xff", 1)}) {
    EXPECT_FALSE(mqtt::valid_topic_name(t)) << t;
  }
  // A filter's "+" must fill a whole level, and "#" must be the whole last level.
  for (auto f : {"a", "+", "#", "a/+/b", "a/#", "+/+", "/#"}) EXPECT_TRUE(mqtt::valid_topic_filter(f)) << f;
  for (auto f : {"", "a+", "a/#/b", "a/b#", "#/", "++"}) EXPECT_FALSE(mqtt::valid_topic_filter(f)) << f;
}

}  // namespace
}  // namespace panelwright
