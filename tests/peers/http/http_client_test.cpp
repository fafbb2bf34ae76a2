// The HTTP client against real servers on 127.0.0.1: defaults, error texts,
// broken connections, redirects, TLS, proxies and many requests in flight.

#include "platform/http/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/http/env.hpp"
#include "tests/support/http/test_server.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace panelwright {
namespace {

using testing::Received;
using testing::Reply;
using testing::TestServer;

// Exercises the HTTP client against TestServer instances on the loopback address, with each test
// scripting the server's Reply and then checking what the client returned or which error text it
// gave. This `send` helper, and `get` built on it, create a fresh client for every call and block
// on the result, so no state carries over between requests. Tests then read `server.requests()` to
// see exactly what went over the wire. The fixture clears the proxy variables before each test, so
// only the proxy test, through ScopedEnv, sends traffic through a proxy. TLS cases use a throwaway
// TestCa whose CA file is passed as `ca_file`.
std::expected<http::Response, http::Error> send(http::Request request, http::ClientOptions options = {}) {
  auto client = http::Client::create(std::move(options));
  if (!client) return std::unexpected(client.error());
  return runtime::block_on(client->send(std::move(request)));
}

// Leaves the method at its default, which the server records as "GET".
std::expected<http::Response, http::Error> get(const std::string& url, http::ClientOptions options = {}) {
  http::Request request;
  request.url = url;
  return send(std::move(request), std::move(options));
}

// A success is shown as "(answered N)", so comparing it with an expected error text fails and
// shows the status that came back.
std::string error_text(const std::expected<http::Response, http::Error>& r) {
  return r ? "(answered " + std::to_string(r->status) + ")" : r.error().text();
}

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override { testing::clear_proxy_environment(); }
};

TEST_F(HttpClient, SendsDefaultHeadersAndReadsTheWholeAnswer) {
  TestServer server([](const Received&) {
    Reply r = Reply::json(201, R"({"ok":true})");
    // The surrounding spaces are there to show that the client trims them and looks header names
    // up without regard to case.
    r.headers.emplace_back("X-Thing", "  two words ");
    return r;
  });
  http::Request request;
  // The fragment stays in the response's URL but is never sent: the server sees only the path and
  // query.
  request.url = server.url("/api/x?q=1#not-sent");
  request.headers.emplace_back("Authorization", "Basic Og==");
  auto r = send(request);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->header("x-thing"), "two words");
  EXPECT_EQ(r->url, server.url("/api/x?q=1#not-sent"));
  ASSERT_TRUE(r->json());
  EXPECT_EQ(*r->json(), json::Value::parse(R"({"ok":true})"));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/x?q=1");
  EXPECT_EQ(seen[0].all("accept"), std::vector<std::string>{"*/*"});
  EXPECT_EQ(seen[0].all("authorization"), std::vector<std::string>{"Basic Og=="});
  // The client adds no user-agent and no accept-encoding header of its own, only the accept
  // default.
  EXPECT_FALSE(seen[0].header("user-agent"));
  EXPECT_FALSE(seen[0].header("accept-encoding"));
}

TEST_F(HttpClient, RequestsThatCannotBeMadeAreBuilderErrors) {
  TestServer server([](const Received&) { return Reply::json(200, "{}"); });
  const std::string base = server.url();
  struct Case {
    std::string url;
    std::vector<testing::Header> headers;
    std::string text;
  };
  // Inputs that do not parse as a URL give the bare text, while the others carry the URL. The last
  // two cases hold a header value with CR LF in it and a header name with a space in it, and both
  // are refused before anything is sent, as the empty request list at the end confirms.
  const std::vector<Case> cases = {
      {"", {}, "builder error"},
      {"/api/states", {}, "builder error"},
      {"127.0.0.1:8123/api/states", {}, "builder error"},
      {"http://:80/api/", {}, "builder error"},
      {"homeassistant.local:8123/api/states", {}, "builder error for url (homeassistant.local:8123/api/states)"},
      {"ftp://127.0.0.1/x", {}, "builder error for url (ftp://127.0.0.1/x)"},
      {"file:///etc/passwd", {}, "builder error for url (file:///etc/passwd)"},
      {base + "/x", {{"Authorization", "Bearer a\r\nX-Injected: 1"}}, "builder error for url (" + base + "/x)"},
      {base + "/x", {{"Bad Name", "v"}}, "builder error for url (" + base + "/x)"},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.url = c.url;
    request.headers = c.headers;
    EXPECT_EQ(error_text(send(request)), c.text) << c.url;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClient, NoAnswerHeadIsASendErrorWithTheUrl) {
  // Nothing listens on this port, so the connection is refused before any answer head can arrive.
  const auto port = std::to_string(testing::refused_port());
  EXPECT_EQ(error_text(get("http://127.0.0.1:" + port + "/api/x")),
            "error sending request for url (http://127.0.0.1:" + port + "/api/x)");
  // The URL is shown as the parser writes it.
  EXPECT_EQ(error_text(get("HTTP://127.0.0.1:" + port + "/a/./b/../c d")),
            "error sending request for url (http://127.0.0.1:" + port + "/a/c%20d)");

  TestServer reset([](const Received&) {
    Reply r;
    r.fault = Reply::Fault::ResetBeforeHead;
    return r;
  });
  EXPECT_EQ(error_text(get(reset.url("/x"))), "error sending request for url (" + reset.url("/x") + ")");

  // A non-HTTP greeting cannot be parsed as a status line, so it counts as no answer head.
  TestServer garbage([](const Received&) {
    Reply r;
    r.fault = Reply::Fault::Raw;
    r.raw = "SSH-2.0-OpenSSH\r\n";
    return r;
  });
  EXPECT_EQ(error_text(get(garbage.url("/x"))), "error sending request for url (" + garbage.url("/x") + ")");
}

// The peer resets while a large request body is still going out: a send
// error, and no SIGPIPE for the process, over plain TCP and over TLS.
TEST_F(HttpClient, AnUploadCutOffIsASendError) {
  // One CA serves both passes. On the plain pass the CA file is passed but unused.
  testing::TestCa ca;
  for (bool tls : {false, true}) {
    TestServer server([](const Received&) { return Reply::json(200, "{}"); },
                      tls ? std::optional(ca.server_files()) : std::nullopt);
    // Any request body over 1024 bytes makes the server reset the connection. The 16 MiB body is
    // far past that, so the reset lands while the upload is still being written.
    server.reset_bodies_over(1024);
    http::Request request;
    request.method = "POST";
    request.url = server.url("/upload");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = "\"" + std::string(16 << 20, 'x') + "\"";
    EXPECT_EQ(error_text(send(request, {.ca_file = ca.ca_file()})),
              "error sending request for url (" + server.url("/upload") + ")");
  }
}

TEST_F(HttpClient, ABodyThatBreaksOffKeepsTheStatus) {
  TestServer server([](const Received&) {
    // The 4 KiB body makes sure the reset falls after the head has been read, so the status
    // survives while the body does not.
    Reply r = Reply::json(200, R"({"a":")" + std::string(4096, 'x') + R"("})");
    r.fault = Reply::Fault::ResetInBody;
    return r;
  });
  auto r = get(server.url("/x"));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body_error);
  EXPECT_EQ(r->body_error->text(), "request or response body error");
  // json() reports the broken body rather than trying to parse the part that arrived.
  EXPECT_EQ(r->json().error().text(), "request or response body error");
}

TEST_F(HttpClient, BodiesThatAreNotOneJsonTextAreDecodeErrors) {
  // Trailing whitespace after a single value is allowed. An empty body, HTML, two values in a row
  // and a trailing comma are all decode errors.
  for (std::string body : {"", "<html></html>", "{} {}", "[1,]", "{\"a\":1} \r\n\t"}) {
    TestServer server([body](const Received&) { return Reply::json(200, body); });
    auto r = get(server.url("/x"));
    ASSERT_TRUE(r) << error_text(r);
    auto parsed = r->json();
    if (body == "{\"a\":1} \r\n\t") {
      EXPECT_TRUE(parsed) << body;
    } else {
      ASSERT_FALSE(parsed) << body;
      EXPECT_EQ(parsed.error().text(), "error decoding response body");
    }
  }
}

TEST_F(HttpClient, FoldedHeaderLinesContinueTheHeaderBefore) {
  TestServer server([](const Received&) {
    Reply r;
    r.fault = Reply::Fault::Raw;
    // Each continuation line is trimmed and joined to the header before it with a single space:
    // "b", then "c", then "d".
    r.raw = "HTTP/1.1 200 OK\r\nX-A: b\r\n  c \r\n\td\r\nContent-Length: 2\r\n\r\n[]";
    return r;
  });
  auto r = get(server.url("/x"));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->header("x-a"), "b c d");
  EXPECT_EQ(r->body, "[]");
}

// A body may reach the cap but not pass it; what arrived stays within it.
TEST_F(HttpClient, ABodyPastTheCapBreaksOff) {
  constexpr std::size_t kCap = 4096;
  // Each body is `size` spaces plus "0", so it is size + 1 bytes against a cap of 4097. Sizes of
  // 4095 and 4096 give 4096 and 4097 bytes, which fit. Sizes of 4097 and 40960 give 4098 and 40961
  // bytes, which pass the cap and break off.
  for (std::size_t size : {kCap - 1, kCap, kCap + 1, 10 * kCap}) {
    TestServer server([size](const Received&) { return Reply::json(200, std::string(size, ' ') + "0"); });
    auto r = get(server.url("/x"), {.ca_file = std::nullopt, .max_body_bytes = kCap + 1});
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_LE(r->body.size(), kCap + 1);
    // The capacity bound makes sure the client never reserves much past the cap, even when the
    // server announces a larger body.
    EXPECT_LE(r->body.capacity(), kCap + 1 + sizeof(std::string));
    if (size + 1 <= kCap + 1) {
      EXPECT_FALSE(r->body_error) << size;
      EXPECT_EQ(*r->json(), 0) << size;
    } else {
      ASSERT_TRUE(r->body_error) << size;
      EXPECT_EQ(r->json().error().text(), "request or response body error") << size;
    }
  }
}

// The idle limit ends only a request that stops moving: a body that takes
// twice the limit to arrive, a byte at a time, is read whole.
TEST_F(HttpClient, ASlowButMovingAnswerIsReadWhole) {
  TestServer server([](const Received&) {
    // Each byte comes 150 ms after the one before, well inside the 1 s idle limit, even though the
    // whole answer takes longer than the limit.
    Reply r = Reply::json(200, "[1, 2, 3]");
    r.fault = Reply::Fault::Trickle;
    r.pace = std::chrono::milliseconds(150);
    return r;
  });
  auto r = get(server.url("/x"), {.ca_file = std::nullopt, .idle_limit = std::chrono::seconds(1)});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_FALSE(r->body_error);
  EXPECT_EQ(r->body, "[1, 2, 3]");
}

// Answers /r/N with a redirect to /r/N-1 and /r/0 with 200.
Reply countdown(const Received& request) {
  // The final hop echoes the method, so tests can see which method arrived after the redirects.
  if (request.target == "/r/0") return Reply::json(200, R"({"method":")" + request.method + "\"}");
  Reply r;
  r.status = 302;
  r.reason = "Found";
  // substr(3) drops "/r/", so "/r/10" gives 10 and a Location of "/r/9".
  r.headers.emplace_back("Location", "/r/" + std::to_string(std::stoi(request.target.substr(3)) - 1));
  return r;
}

TEST_F(HttpClient, FollowsAtMostTenRedirectsInARow) {
  TestServer server(countdown);
  // Ten redirects mean eleven requests in all, /r/10 down to /r/0.
  auto ten = get(server.url("/r/10"));
  ASSERT_TRUE(ten) << error_text(ten);
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->url, server.url("/r/0"));
  EXPECT_EQ(server.requests().size(), 11u);

  // From /r/11 the client follows ten hops and reaches /r/1. The redirect from /r/1 would be the
  // eleventh, so it is refused, and the text names /r/1.
  EXPECT_EQ(error_text(get(server.url("/r/11"))), "error following redirect for url (" + server.url("/r/1") + ")");

  TestServer loop([](const Received&) {
    Reply r;
    r.status = 308;
    r.headers.emplace_back("Location", "/loop");
    return r;
  });
  // A redirect to itself is also cut off after eleven requests, the same count as a countdown.
  EXPECT_EQ(error_text(get(loop.url("/loop"))), "error following redirect for url (" + loop.url("/loop") + ")");
  EXPECT_EQ(loop.requests().size(), 11u);
}

TEST_F(HttpClient, RedirectsWithoutAUsableLocationAreTheAnswer) {
  TestServer server([](const Received& request) {
    // A missing Location, or one that does not parse, leaves the redirect as the answer. A
    // Location that parses but uses an unsupported scheme is an error that names the redirecting
    // URL.
    Reply r = Reply::json(request.target == "/none" ? 301 : 302, "{\"here\":1}");
    if (request.target == "/gopher") r.headers.emplace_back("Location", "gopher://127.0.0.1/");
    if (request.target == "/bad") r.headers.emplace_back("Location", "http://[::1/");
    return r;
  });
  auto none = get(server.url("/none"));
  ASSERT_TRUE(none) << error_text(none);
  EXPECT_EQ(none->status, 301);
  auto bad = get(server.url("/bad"));
  ASSERT_TRUE(bad) << error_text(bad);
  EXPECT_EQ(bad->status, 302);
  EXPECT_EQ(error_text(get(server.url("/gopher"))), "error following redirect for url (" + server.url("/gopher") + ")");
}

TEST_F(HttpClient, RedirectsKeepOrDropMethodBodyAndCredentials) {
  TestServer target([](const Received&) { return Reply::json(200, "{}"); });
  // The handler captures `target` by reference. `target` is declared first, so it is destroyed
  // after this server.
  TestServer server([&](const Received& request) {
    Reply r;
    if (request.target == "/303" || request.target == "/307") {
      r.status = std::stoi(request.target.substr(1));
      r.headers.emplace_back("Location", "/done");
    } else if (request.target == "/away") {
      r.status = 302;
      r.headers.emplace_back("Location", "http://localhost:" + std::to_string(target.port()) + "/there");
    } else {
      r = Reply::json(200, "{}");
    }
    return r;
  });
  auto post = [&](const std::string& path) {
    http::Request request;
    request.method = "POST";
    request.url = server.url(path);
    request.headers = {{"Authorization", "Basic Og=="}, {"Content-Type", "application/json"}};
    request.body = "[1]";
    return send(request);
  };
  ASSERT_TRUE(post("/303"));
  ASSERT_TRUE(post("/307"));
  ASSERT_TRUE(post("/away"));
  auto seen = server.requests();
  // The five requests are /303 and its /done, then /307 and its /done, then /away. The hop from
  // /away lands on `target` instead.
  ASSERT_EQ(seen.size(), 5u);
  // 303: the next hop is a GET without body or content type, same origin keeps credentials.
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_FALSE(seen[1].header("content-type"));
  EXPECT_EQ(seen[1].header("authorization"), "Basic Og==");
  // 307: method and body kept.
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body, "[1]");
  EXPECT_EQ(seen[3].header("content-type"), "application/json");
  // Another origin never sees the credentials.
  auto there = target.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].target, "/there");
  EXPECT_FALSE(there[0].header("authorization"));
}

TEST_F(HttpClient, HttpsVerifiesThePeer) {
  testing::TestCa ca;
  // Passing server files makes this an HTTPS server signed by the test CA.
  TestServer server([](const Received&) { return Reply::json(200, R"({"tls":true})"); }, ca.server_files());
  auto trusted = get(server.url("/x"), {.ca_file = ca.ca_file()});
  ASSERT_TRUE(trusted) << error_text(trusted);
  EXPECT_EQ(trusted->body, R"({"tls":true})");
  // The system trust store does not know the throwaway CA.
  EXPECT_EQ(error_text(get(server.url("/x"))), "error sending request for url (" + server.url("/x") + ")");
  // A trusted certificate for another name is refused too.
  const std::string other = "https://localhost:" + std::to_string(server.port()) + "/x";
  EXPECT_EQ(error_text(get(other, {.ca_file = ca.ca_file()})), "error sending request for url (" + other + ")");
  // Only the trusted request reached the handler. The refused handshakes never turned into
  // requests.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClient, HonoursTheProxyVariables) {
  testing::TestCa ca;
  TestServer origin([](const Received&) { return Reply::json(200, R"({"via":"tunnel"})"); }, ca.server_files());
  // A CONNECT is answered by relaying the tunnel to the origin's port. Any other request is
  // answered by the proxy itself, which tells the two paths apart in the body.
  TestServer proxy([&](const Received& request) {
    if (request.method == "CONNECT") {
      Reply r;
      r.relay_port = origin.port();
      return r;
    }
    return Reply::json(200, R"({"via":"proxy"})");
  });
  {
    testing::ScopedEnv env("http_proxy", proxy.url());
    // The ".invalid" host is never resolved by the client. The proxy gets the whole URL as its
    // request target.
    auto r = get("http://plate.invalid:80/api/x");
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->body, R"({"via":"proxy"})");
    // Port 80 is the default and is left out of the URL.
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://plate.invalid/api/x");
  }
  {
    // The upper-case variable name is honoured as well. HTTPS goes through a CONNECT tunnel, so
    // the origin's own answer comes back.
    testing::ScopedEnv env("HTTPS_PROXY", proxy.url());
    auto r = get(origin.url("/x"), {.ca_file = ca.ca_file()});
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"via":"tunnel"})");
    ASSERT_EQ(proxy.requests().size(), 2u);
    EXPECT_EQ(proxy.requests()[1].method, "CONNECT");
    // The CONNECT target is host:port with no path.
    EXPECT_EQ(proxy.requests()[1].target, "127.0.0.1:" + std::to_string(origin.port()));
  }
  {
    testing::ScopedEnv env("http_proxy", proxy.url());
    // NO_PROXY naming the host sends the request directly, so the proxy's request count stays at
    // two.
    testing::ScopedEnv none("NO_PROXY", "127.0.0.1");
    TestServer direct([](const Received&) { return Reply::json(200, R"({"via":"direct"})"); });
    auto r = get(direct.url("/x"));
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->body, R"({"via":"direct"})");
    EXPECT_EQ(proxy.requests().size(), 2u);
  }
}

// Holds every request until `want` are in flight at once; a client that blocked
// a thread per request could never get there with more requests than threads.
TEST_F(HttpClient, ManyRequestsInFlightHoldNoThread) {
  // More requests than worker threads: the handler holds each request until all of them have
  // arrived. The 30 s bound turns a stall into 503 answers instead of a hang.
  const std::size_t want = runtime::worker_count() * 3 + 2;
  std::mutex mutex;
  std::condition_variable arrived;
  std::size_t count = 0;
  TestServer server([&](const Received&) {
    std::unique_lock lock(mutex);
    ++count;
    arrived.notify_all();
    bool all = arrived.wait_for(lock, std::chrono::seconds(30), [&] { return count >= want; });
    return Reply::json(all ? 200 : 503, "{}");
  });
  std::vector<std::future<std::expected<http::Response, http::Error>>> pending;
  for (std::size_t i = 0; i < want; ++i) {
    pending.push_back(asio::co_spawn(
        runtime::executor(),
        [](std::string url) -> runtime::Task<std::expected<http::Response, http::Error>> {
          // Each request runs in its own coroutine with its own client, so only the runtime's
          // async I/O keeps them all in flight at the same time.
          auto client = http::Client::create();
          http::Request request;
          request.url = std::move(url);
          co_return co_await client->send(std::move(request));
        }(server.url("/x")),
        asio::use_future));
  }
  for (auto& f : pending) {
    auto r = f.get();
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->status, 200);
  }
}

// Values may be empty and may hold tabs, visible ASCII and bytes from 0x80 up. NUL, other control
// characters, CR, LF and DEL are refused.
TEST(HttpHeaders, ValueAndNameRules) {
  EXPECT_TRUE(http::valid_header_value(""));
  EXPECT_TRUE(http::valid_header_value("Bearer a\tb ~"));
  EXPECT_TRUE(http::valid_header_value("\x80\xff"));
  for (char bad : {'\0', '\x08', '\n', '\r', '\x1f', '\x7f'}) {
    EXPECT_FALSE(http::valid_header_value(std::string("a") + bad)) << int(bad);
  }
  EXPECT_TRUE(http::valid_header_name("Content-Type"));
  // Names must be non-empty token characters. Spaces, colons, newlines and non-ASCII bytes are
  // refused.
  for (std::string bad : {"", "a b", "a:b", "a\n", "\xc3\xa9"}) EXPECT_FALSE(http::valid_header_name(bad)) << bad;
}

}  // namespace
}  // namespace panelwright
