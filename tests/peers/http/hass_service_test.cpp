// The Home Assistant entity query against a local server on 127.0.0.1 that
// serves the states fixture as /api/states.

#include "src/services/hass_service.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/services/commands.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/http/env.hpp"
#include "tests/support/http/test_server.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace panelwright {
namespace {

using testing::Received;
using testing::Reply;
using testing::TestServer;

std::string fixture() {
  std::ifstream in(PW_TEST_DATA_DIR "/hass/states.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::expected<json::Value, std::string> fetch(const std::string& hassurl, const std::string& token) {
  return runtime::block_on(services::hass_fetch_entities(hassurl, token));
}

std::string outcome(const std::expected<json::Value, std::string>& r) {
  return r ? "ok " + json::write(*r).value() : r.error();
}

// A Home Assistant stand-in: the fixture for "Bearer good", 401 otherwise;
// other paths answer with the status their name gives.
Reply home_assistant(const Received& request, const std::string& states) {
  if (request.target == "/api/states" || request.target == "//api/states") {
    if (request.header("authorization") != "Bearer good") return Reply::json(401, R"({"message":"no"})");
    return Reply::json(200, states);
  }
  return Reply::json(200, "{}");
}

class HassQuery : public ::testing::Test {
 protected:
  void SetUp() override { testing::clear_proxy_environment(); }
  const std::string states_ = fixture();
};

TEST_F(HassQuery, ReturnsTheServersStatesParsed) {
  ASSERT_FALSE(states_.empty());
  TestServer server([&](const Received& r) { return home_assistant(r, states_); });
  auto r = fetch(server.url(), "good");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::parse(states_).value());
  ASSERT_TRUE(r->is_array());
  EXPECT_EQ(r->size(), 18u);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/states");
  EXPECT_EQ(seen[0].all("authorization"), std::vector<std::string>{"Bearer good"});
  EXPECT_EQ(seen[0].all("accept"), std::vector<std::string>{"*/*"});

  // A trailing slash is kept: the path starts with two slashes.
  ASSERT_TRUE(fetch(server.url("/"), "good"));
  EXPECT_EQ(server.requests().back().target, "//api/states");
}

TEST_F(HassQuery, WorksOverHttps) {
  testing::TestCa ca;
  TestServer server([&](const Received& r) { return home_assistant(r, states_); }, ca.server_files());
  auto r = runtime::block_on(services::fetch_entities(server.url(), "good", {.ca_file = ca.ca_file()}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::parse(states_).value());
  // Without the test CA the system trust store refuses the server.
  EXPECT_EQ(outcome(fetch(server.url(), "good")),
            "Request failed: error sending request for url (" + server.url("/api/states") + ")");
}

TEST_F(HassQuery, FailsWithItsOwnTexts) {
  TestServer server([](const Received& request) {
    const std::string path = request.target.substr(0, request.target.find("/api/states"));
    if (path == "/empty") return Reply::json(200, "[]");
    if (path == "/text") return Reply::json(200, "not json");
    if (path == "/cut") {
      Reply r = Reply::json(200, "[" + std::string(8192, '1') + "]");
      r.fault = Reply::Fault::ResetInBody;
      return r;
    }
    Reply r = Reply::json(std::stoi(path.substr(1)), "{}");
    return r;
  });
  const std::string base = server.url();
  const auto refused = std::to_string(testing::refused_port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base + "/empty", "ok []"},
      {base + "/text", "Failed to parse JSON response: error decoding response body"},
      {base + "/cut", "Failed to parse JSON response: request or response body error"},
      {base + "/401", "Received non-success status code: 401 Unauthorized"},
      {base + "/599", "Received non-success status code: 599 <unknown status code>"},
      {base + "/306", "Received non-success status code: 306 <unknown status code>"},
      {base + "/418", "Received non-success status code: 418 I'm a teapot"},
      {base + "/302", "Received non-success status code: 302 Found"},
      {base + "/511", "Received non-success status code: 511 Network Authentication Required"},
      {base + "/299", "ok {}"},
      {"", "Request failed: builder error"},
      {"127.0.0.1:8123", "Request failed: builder error"},
      {"homeassistant.local:8123", "Request failed: builder error for url (homeassistant.local:8123/api/states)"},
      {"http://127.0.0.1:" + refused,
       "Request failed: error sending request for url (http://127.0.0.1:" + refused + "/api/states)"},
  };
  for (const auto& [hassurl, expected] : cases) {
    EXPECT_EQ(outcome(fetch(hassurl, "any")), expected) << hassurl;
  }
}

TEST_F(HassQuery, AFailingAnswersBodyIsNotRead) {
  TestServer server([](const Received&) {
    Reply r = Reply::json(503, std::string(100000, ' '));
    r.fault = Reply::Fault::HoldAfterHead;
    return r;
  });
  EXPECT_EQ(outcome(fetch(server.url(), "good")), "Received non-success status code: 503 Service Unavailable");
  // The client hung up after the head instead of waiting for the body (which
  // the server would never send); its close reaches the server a moment later.
  EXPECT_TRUE(testing::wait_until([&] { return server.peer_closes() > 0; }, std::chrono::seconds(20),
                                  "the client's close to reach the server"));
  EXPECT_EQ(server.peer_closes(), 1u);
}

TEST_F(HassQuery, TheTokenMustMakeAHeaderValue) {
  TestServer server([&](const Received& r) { return home_assistant(r, states_); });
  for (const std::string& bad :
       std::vector<std::string>{"good\n", "go\rod", std::string("a\0b", 3), "del\x7f", "\x1b[0m"}) {
    EXPECT_EQ(outcome(fetch(server.url(), bad)), "Invalid token format: failed to parse header value");
  }
  EXPECT_TRUE(server.requests().empty());

  // Tabs and bytes above 127 are allowed, an empty token sends "Bearer " alone.
  EXPECT_EQ(outcome(fetch(server.url(), "a\tb\xc3\xa9")), "Received non-success status code: 401 Unauthorized");
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer a\tb\xc3\xa9");
  EXPECT_EQ(outcome(fetch(server.url(), "")), "Received non-success status code: 401 Unauthorized");
  auto sent = server.requests().back().header("authorization");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->substr(0, 6), "Bearer");
}

TEST_F(HassQuery, PrintsTheAddressButNeverTheToken) {
  auto printed = testing::capture_stdout();
  auto r = fetch("http://127.0.0.1:1", "s3cr3t-token\n");
  const std::string out = printed.finish();
  EXPECT_EQ(outcome(r), "Invalid token format: failed to parse header value");
  EXPECT_EQ(out, "Fetching entities from Home Assistant at: http://127.0.0.1:1\n");
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos);

  struct Case {
    const char* address;
    const char* shown;
  };
  const Case cases[] = {
      {"https://ha.local:8123", "https://ha.local:8123"},
      {"https://me:s3cr3t@ha.local:8123/", "https://me:***@ha.local:8123/"},
      {"https://me@ha.local/", "https://me@ha.local/"},
      {"https://me:@ha.local/", "https://me:@ha.local/"},
      {"http://a:b:c@h/x@y", "http://a:***@h/x@y"},
      {"ha.local:8123", "ha.local:8123"},
      {"", ""},
      // Addresses the parser refuses before the user information are never
      // sent; a password written after "://" is hidden anyway.
      {"file://me:s3cr3t@host/", "file://me:***@host/"},
      {"ht tp://me:s3cr3t@host/", "ht tp://me:***@host/"},
  };
  for (const auto& c : cases) EXPECT_EQ(services::address_for_display(c.address), c.shown) << c.address;
}

// The progress line is the address as the page gave it, byte for byte, with
// only the bytes that the URL parser reads as the password replaced by "***",
// in every spelling the parser accepts. The error text shows the address as
// parsed, its password masked. No part of a password reaches standard output,
// standard error or the error text.
TEST_F(HassQuery, TheProgressLineHidesOnlyThePassword) {
  const std::string port = std::to_string(testing::refused_port());
  const std::string at = "@127.0.0.1:" + port;
  const std::string masked = "http://me:***" + at;
  const std::string sent = "Request failed: error sending request for url (" + masked + "/api/states)";
  struct Case {
    std::string address, line, error;
  };
  const std::vector<Case> cases = {
      {"http://ME:pw-MARKER@LOCALHOST:" + port + "/a/../x", "http://ME:***@LOCALHOST:" + port + "/a/../x",
       "Request failed: error sending request for url (http://ME:***@localhost:" + port + "/x/api/states)"},
      // The last '@' ends the user information.
      {"http://a@b:pw-MARKER" + at + "/", "http://a@b:***" + at + "/",
       "Request failed: error sending request for url (http://a%40b:***" + at + "//api/states)"},
      {"http://me:pw-MARKER@x" + at, masked, sent},
      {"http://me:pw-MARKER:x" + at, masked, sent},
      {"http://me:pw%3AMAR%2FKER" + at, masked, sent},
      // Spellings without "//", with backslashes, extra slashes, a capital scheme.
      {"http:\\\\me:pw-MARKER" + at, "http:\\\\me:***" + at, sent},
      {"http:me:pw-MARKER" + at, "http:me:***" + at, sent},
      {"http:/me:pw-MARKER" + at, "http:/me:***" + at, sent},
      {"http:///me:pw-MARKER" + at, "http:///me:***" + at, sent},
      {"http:\\/me:pw-MARKER" + at, "http:\\/me:***" + at, sent},
      {"HTTP://me:pw-MARKER" + at, "HTTP://me:***" + at, sent},
      // Bytes the parser skips stay where they were; inside the password they go with it.
      {"\x01 \thttp://me:pw-MARKER" + at, "\x01 \thttp://me:***" + at, sent},
      {"http://me:pw-MARKER" + at + " \n", "http://me:***" + at + " \n", "Request failed: builder error"},
      {"http://me:pw-MAR\tKER" + at, masked, sent},
      {"http://me:pw-MAR\r\nKER" + at, masked, sent},
      {"http://me:\tM\n" + at, masked, sent},
      {"ht\ttp://m\ne:pw-MARKER" + at, "ht\ttp://m\ne:***" + at, sent},
      {"http://m\xC3\xA9:pw-MARKER" + at, "http://m\xC3\xA9:***" + at,
       "Request failed: error sending request for url (http://m%C3%A9:***" + at + "/api/states)"},
      {"http://me:pw-MARKER" + at + "/ha?q=1#f", masked + "/ha?q=1#f",
       "Request failed: error sending request for url (" + masked + "/ha?q=1#f/api/states)"},
      // Refused by the parser after the user information: never sent, hidden all the same.
      {"http://me:pw-MARKER" + at + "99999/", "http://me:***" + at + "99999/", "Request failed: builder error"},
      // No password: the line is the address unchanged.
      {"http://u:" + at + "/", "http://u:" + at + "/",
       "Request failed: error sending request for url (http://u" + at + "//api/states)"},
      // Only bytes the parser skips after the ':': an empty password too.
      {"http://me:\t" + at + "/", "http://me:\t" + at + "/",
       "Request failed: error sending request for url (http://me" + at + "//api/states)"},
      {"http://me:\n" + at + "/", "http://me:\n" + at + "/",
       "Request failed: error sending request for url (http://me" + at + "//api/states)"},
      {"http://me" + at, "http://me" + at,
       "Request failed: error sending request for url (http://me" + at + "/api/states)"},
  };
  for (const auto& [address, line, error] : cases) {
    auto printed = testing::capture_stdout();
    auto warned = testing::capture_stderr();
    auto r = fetch(address, "token");
    const std::string out = printed.finish();
    const std::string err = warned.finish();
    EXPECT_EQ(out, "Fetching entities from Home Assistant at: " + line + "\n") << address;
    EXPECT_EQ(outcome(r), error) << address;
    for (const auto& text : {out, err, outcome(r)}) {
      EXPECT_EQ(text.find("MAR"), std::string::npos) << text;
      EXPECT_EQ(text.find("KER"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace panelwright
