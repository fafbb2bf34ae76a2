// The plate API and Home Assistant commands against servers that misbehave:
// every call ends with its error text, none crashes, hangs or holds an
// unbounded body. The clients run with short limits, and all calls run at
// once so that the stalled cases cost one idle limit together.

#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/services/api_services.hpp"
#include "src/services/hass_service.hpp"
#include "tests/support/http/env.hpp"
#include "tests/support/http/test_server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace panelwright {
namespace {

using testing::Received;
using testing::Reply;
using testing::TestServer;

// Runs the plate API calls and the Home Assistant entity fetch against local servers that
// misbehave, and checks the exact error text each one ends with. Each case pairs a scripted Reply
// with the text expected from the plate calls and from the Home Assistant call. One TestServer per
// case answers every request with that same Reply, and a GET, a POST and a fetch are all started
// before any result is awaited. That way the stalled cases wait out their one-second idle limit
// side by side. The limits here are a 1 MiB body cap and a one-second idle limit, so the endless
// and stalled cases end quickly.
constexpr http::ClientOptions kShortLimits{
    .ca_file = std::nullopt, .max_body_bytes = 1 << 20, .idle_limit = std::chrono::seconds(1)};

// Builds a reply whose bytes are written as given. For the Endless fault, `repeated` is the part
// sent again and again after `bytes`, so an empty default sends only the prefix.
Reply raw(std::string bytes, Reply::Fault fault = Reply::Fault::Raw, std::string repeated = "") {
  Reply r;
  r.fault = fault;
  r.raw = std::move(bytes);
  r.body = std::move(repeated);
  return r;
}

// Nests `depth` empty arrays. For example, a depth of 3 gives "[[[]]]", so 70,000 gives a
// 140,000-byte body: valid JSON, and well under the 1 MiB cap.
std::string deep_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Case {
  std::string name;
  Reply reply;
  std::string plate;  // the ApiResponse, with URL standing for the request's URL
  std::string hass;   // the rejection, with URL standing for the request's URL
};

// Only the first "URL" in the text is replaced. Every expected text here holds at most one.
std::string with_url(std::string text, const std::string& url) {
  if (auto at = text.find("URL"); at != std::string::npos) text.replace(at, 3, url);
  return text;
}

// Spawns the task on the shared runtime and hands back a future, so the caller can start many
// calls and block only when it reads each result.
template <class T>
std::future<T> start(runtime::Task<T> task) {
  return asio::co_spawn(runtime::executor(), std::move(task), asio::use_future);
}

TEST(HostileServers, EveryCallEndsWithItsErrorText) {
  testing::clear_proxy_environment();
  const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
  const std::string unparsed = R"({"body":{"error":"Failed to parse JSON"},"status":200})";
  const std::string not_sent = R"j({"body":{"error":"error sending request for url (URL)"},"status":500})j";
  const std::string hass_not_sent = "Request failed: error sending request for url (URL)";
  const std::string hass_broken = "Failed to parse JSON response: request or response body error";
  const std::string hass_not_json = "Failed to parse JSON response: error decoding response body";
  // 100,000 spaces after the head are more than the server lets out before it stalls, so this case
  // is ended by the idle limit rather than by the body cap.
  Reply stalled_body = Reply::json(200, std::string(100000, ' '));
  stalled_body.fault = Reply::Fault::HoldAfterHead;

  // The endless body is cut at the cap and leaves half a JSON text. Endless or silent heads and
  // any folded header line never yield a usable answer head, so they are send errors. The deep
  // array arrives whole but fails to parse.
  const std::vector<Case> cases = {
      {"endless body", raw(ok_head, Reply::Fault::Endless, std::string(65536, '[')), unparsed, hass_broken},
      {"endless head", raw("HTTP/1.1 200 OK\r\n", Reply::Fault::Endless, "X-A: b\r\n"), not_sent, hass_not_sent},
      {"silent server", raw("", Reply::Fault::Silent), not_sent, hass_not_sent},
      {"stalled body", stalled_body, unparsed, hass_broken},
      {"folded blank header", raw("HTTP/1.1 200 OK\r\nX-A: b\r\n \r\nContent-Length: 2\r\n\r\n[]"), not_sent,
       hass_not_sent},
      {"folded tab header", raw("HTTP/1.1 200 OK\r\nX-A: b\r\n\t\t\r\nContent-Length: 2\r\n\r\n[]"), not_sent,
       hass_not_sent},
      {"fold without header", raw("HTTP/1.1 200 OK\r\n x\r\nContent-Length: 2\r\n\r\n[]"), not_sent, hass_not_sent},
      {"70,000 deep body", Reply::json(200, deep_array(70000)), unparsed, hass_not_json},
  };

  // The server is held by unique_ptr, so its address stays fixed while the vector grows. The Case
  // pointer stays valid because `cases` is never resized.
  struct Running {
    const Case* c;
    std::unique_ptr<TestServer> server;
    std::future<json::Value> get, post;
    std::future<std::expected<json::Value, std::string>> hass;
  };
  std::vector<Running> running;
  for (const auto& c : cases) {
    // The Reply is copied into the handler, so the GET, the POST and the fetch each get the same
    // fault.
    auto server = std::make_unique<TestServer>([reply = c.reply](const Received&) { return reply; });
    ApiConnectionArgs plate{"127.0.0.1", server->port(), "u", "p", "x"};
    Running r{&c, std::move(server), {}, {}, {}};
    r.get = start(services::plate_call(plate, std::nullopt, kShortLimits));
    r.post = start(services::plate_call(plate, json::Value::object(), kShortLimits));
    r.hass = start(services::fetch_entities(r.server->url(), "token", kShortLimits));
    running.push_back(std::move(r));
  }
  // Results are read only after every call has been started, so the stalled cases overlap instead
  // of waiting one after another.
  for (auto& r : running) {
    const std::string plate_url = r.server->url("/api/x");
    const std::string hass_url = r.server->url("/api/states");
    EXPECT_EQ(json::write(r.get.get()).value(), with_url(r.c->plate, plate_url)) << r.c->name << " (GET)";
    EXPECT_EQ(json::write(r.post.get()).value(), with_url(r.c->plate, plate_url)) << r.c->name << " (POST)";
    auto hass = r.hass.get();
    // A resolved fetch is turned into "resolved", which matches no expected text, so an unexpected
    // success fails with a readable message.
    EXPECT_EQ(hass ? "resolved" : hass.error(), with_url(r.c->hass, hass_url)) << r.c->name << " (Home Assistant)";
  }
}

}  // namespace
}  // namespace panelwright
