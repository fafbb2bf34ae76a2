// The plate API and Home Assistant commands end to end: through the invoke
// entry, against a local HTTP server on 127.0.0.1.

#include "tests/support/http/env.hpp"
#include "tests/support/http/test_server.hpp"
#include "tests/support/invoke/invoke_client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace panelwright;
using panelwright::testing::Received;
using panelwright::testing::Reply;
using panelwright::testing::TestServer;
using test_support::invoke_and_wait;
using test_support::rejected;

namespace {

class HttpCommands : public ::testing::Test {
 protected:
  void SetUp() override { panelwright::testing::clear_proxy_environment(); }
};

// The context becomes the path under /api/, so "config" requests /api/config and "gone" reaches
// the handler's 404 branch.
json::Value conn_args(std::uint16_t port, const std::string& context) {
  return {{"host", "127.0.0.1"}, {"port", port}, {"user", "admin"}, {"pass", "secret"}, {"context", context}};
}

// Reads the fixture whole in binary mode; if the file cannot be opened the result is an empty
// string.
std::string states_fixture() {
  std::ifstream in(PW_TEST_DATA_DIR "/hass/states.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST_F(HttpCommands, PlateApiAnswersWithTheApiResponse) {
  // POST echoes its body with 201, /api/gone answers 404, and everything else gets an object with
  // unsorted keys and an escaped character, to show that the answer is re-encoded.
  TestServer server([](const Received& request) {
    if (request.method == "POST") return Reply::json(201, request.body);
    if (request.target == "/api/gone") return Reply::json(404, R"({"error":"gone"})");
    return Reply::json(200, R"({"z":[1,{"y":2,"x":null}],"a":"\u00e9"})");
  });
  auto got = invoke_and_wait("api_get_command", json::Value{{"connArgs", conn_args(server.port(), "config")}}, nullptr);
  EXPECT_TRUE(got.ok);
  // The body comes back re-encoded: keys sorted at every depth, the escape written as the raw
  // character, and the status beside the body.
  EXPECT_EQ(got.json, R"({"body":{"a":"é","z":[1,{"x":null,"y":2}]},"status":200})");
  auto gone = invoke_and_wait("api_get_command", json::Value{{"connArgs", conn_args(server.port(), "gone")}}, nullptr);
  // A 404 still answers ok: the API's status is part of the data, not an error.
  EXPECT_TRUE(gone.ok);
  EXPECT_EQ(gone.json, R"({"body":{"error":"gone"},"status":404})");

  // The payload goes out as it came, null included.
  auto posted =
      invoke_and_wait("api_post_command",
                      json::Value{{"connArgs", conn_args(server.port(), "command")}, {"payload", nullptr}}, nullptr);
  EXPECT_TRUE(posted.ok);
  EXPECT_EQ(posted.json, R"({"body":null,"status":201})");
  auto object = invoke_and_wait(
      "api_post_command",
      json::Value{{"connArgs", conn_args(server.port(), "command")}, {"payload", {{"b", 1}, {"a", {true}}}}}, nullptr);
  EXPECT_EQ(object.json, R"({"body":{"a":[true],"b":1},"status":201})");

  auto requests = server.requests();
  // Two GETs then two POSTs, so index 2 is the POST that sent the null payload.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/api/config");
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].body, "null");
  EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Basic YWRtaW46c2VjcmV0");
}

TEST_F(HttpCommands, HomeAssistantEntitiesAndItsErrors) {
  const std::string states = states_fixture();
  // Any token other than "good" gets 401; the reason is set because it appears in the error text
  // checked below.
  TestServer server([&](const Received& request) {
    if (request.target != "/api/states") return Reply::json(404, "{}");
    if (request.header("Authorization").value_or("") != "Bearer good") {
      Reply r = Reply::json(401, R"({"message":"no"})");
      r.reason = "Unauthorized";
      return r;
    }
    return Reply::json(200, states);
  });
  auto fetched = invoke_and_wait("hass_fetch_entities_command",
                                 json::Value{{"hassurl", server.url()}, {"token", "good"}}, nullptr);
  EXPECT_TRUE(fetched.ok);
  // The entities come back compact, with every object's keys in ascending order.
  EXPECT_EQ(fetched.json, json::write(*json::parse(states)).value());
  EXPECT_EQ(fetched.json.find('\n'), std::string::npos);

  auto refused =
      invoke_and_wait("hass_fetch_entities_command", json::Value{{"hassurl", server.url()}, {"token", "bad"}}, nullptr);
  // Unlike the plate API, a non-success status here makes the call itself fail.
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, rejected("Received non-success status code: 401 Unauthorized"));
}
