// The plate API commands against a local plate stand-in on 127.0.0.1.

#include "src/services/api_services.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/services/commands.hpp"
#include "tests/support/http/env.hpp"
#include "tests/support/http/test_server.hpp"

#include <gtest/gtest.h>

namespace panelwright {
namespace {

using testing::Received;
using testing::Reply;
using testing::TestServer;

std::string text(const json::Value& v) { return json::write(v).value(); }

ApiConnectionArgs plate(std::uint16_t port, std::string context = "x") {
  return ApiConnectionArgs{"127.0.0.1", port, "admin", "secret", std::move(context)};
}

class PlateApi : public ::testing::Test {
 protected:
  void SetUp() override { testing::clear_proxy_environment(); }
};

TEST_F(PlateApi, GetAnswersStatusAndParsedBody) {
  TestServer server([](const Received& request) {
    if (request.target == "/api/missing") return Reply::json(404, R"({"error":"no such page","code":4})");
    if (request.target == "/api/empty") return Reply::json(204, "");
    if (request.target == "/api/html") return Reply::json(200, "<html><body>hi</body></html>");
    if (request.target == "/api/fail") return Reply::json(500, R"({"real":"plate error"})");
    if (request.target == "/api/cut") {
      Reply r = Reply::json(200, "[" + std::string(8192, '1') + "]");
      r.fault = Reply::Fault::ResetInBody;
      return r;
    }
    return Reply::json(200, R"({"z":{"b":[1,{"y":null,"x":2.5}],"a":"\u00e9"},"m":-3} )");
  });
  struct Case {
    std::string context;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"config", R"({"body":{"m":-3,"z":{"a":"é","b":[1,{"x":2.5,"y":null}]}},"status":200})"},
      {"missing", R"({"body":{"code":4,"error":"no such page"},"status":404})"},
      {"empty", R"({"body":{"error":"Failed to parse JSON"},"status":204})"},
      {"html", R"({"body":{"error":"Failed to parse JSON"},"status":200})"},
      {"fail", R"({"body":{"real":"plate error"},"status":500})"},
      {"cut", R"({"body":{"error":"Failed to parse JSON"},"status":200})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(runtime::block_on(services::api_get(plate(server.port(), c.context)))), c.answer) << c.context;
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/config");
  EXPECT_EQ(seen[0].all("authorization"), std::vector<std::string>{"Basic YWRtaW46c2VjcmV0"});
  EXPECT_EQ(seen[0].all("accept"), std::vector<std::string>{"*/*"});
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(PlateApi, TheUrlIsParsedNotEscapedByTheProgram) {
  TestServer server([](const Received&) { return Reply::json(200, "{}"); });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/api/"},
      {"/config", "/api//config"},
      {"a b/c?x=1 2#frag", "/api/a%20b/c?x=1%202"},
      {"one/../two/./three", "/api/two/three"},
      {"../../up", "/up"},
  };
  for (const auto& [context, target] : cases) {
    auto answer = runtime::block_on(services::api_get(plate(server.port(), context)));
    EXPECT_EQ(answer["status"], 200) << context;
    EXPECT_EQ(server.requests().back().target, target) << context;
  }
}

TEST_F(PlateApi, BasicAuthorizationEncodesUtf8Bytes) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "", "Basic Og=="},
      {"zoë", "pässwörd", "Basic em/Dqzpww6Rzc3fDtnJk"},
      {"a:b", "c", "Basic YTpiOmM="},
      {" admin ", "", "Basic IGFkbWluIDo="},
  };
  TestServer server([](const Received&) { return Reply::json(200, "{}"); });
  for (const auto& [user, pass, header] : cases) {
    ApiConnectionArgs args{"127.0.0.1", server.port(), user, pass, "x"};
    EXPECT_EQ(services::basic_auth_header(args), header) << user;
    runtime::block_on(services::api_get(args));
    EXPECT_EQ(server.requests().back().header("authorization"), header) << user;
  }
}

TEST_F(PlateApi, FailuresToSendAnswer500WithTheClientText) {
  const auto port = testing::refused_port();
  const auto p = std::to_string(port);
  EXPECT_EQ(
      text(runtime::block_on(services::api_get(plate(port, "x")))),
      R"j({"body":{"error":"error sending request for url (http://127.0.0.1:)j" + p + R"j(/api/x)"},"status":500})j");
  EXPECT_EQ(
      text(runtime::block_on(services::api_post(plate(port, "x"), nullptr))),
      R"j({"body":{"error":"error sending request for url (http://127.0.0.1:)j" + p + R"j(/api/x)"},"status":500})j");

  ApiConnectionArgs no_host{"", 8080, "u", "p", "x"};
  EXPECT_EQ(text(runtime::block_on(services::api_get(no_host))), R"({"body":{"error":"builder error"},"status":500})");

  // Port 80 is the default: it is left out of the URL, in the request and in the text.
  TestServer proxy([](const Received&) {
    Reply r;
    r.fault = Reply::Fault::ResetBeforeHead;
    return r;
  });
  testing::ScopedEnv env("http_proxy", proxy.url());
  ApiConnectionArgs port80{"plate.invalid", 80, "u", "p", "x"};
  EXPECT_EQ(text(runtime::block_on(services::api_get(port80))),
            R"j({"body":{"error":"error sending request for url (http://plate.invalid/api/x)"},"status":500})j");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://plate.invalid/api/x");
}

TEST_F(PlateApi, PostSendsCompactSortedJson) {
  TestServer server([](const Received& request) { return Reply::json(200, request.body); });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"b": 1, "a": {"d": [true, null], "c": "x"}})", R"({"a":{"c":"x","d":[true,null]},"b":1})"},
      {"null", "null"},
      {R"("text")", R"("text")"},
      {"[3, 2.0, -1]", "[3,2.0,-1]"},
  };
  for (const auto& [payload, sent] : cases) {
    auto answer = runtime::block_on(services::api_post(plate(server.port(), "cmd"), json::parse(payload).value()));
    auto seen = server.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/cmd");
    EXPECT_EQ(seen.body, sent) << payload;
    EXPECT_EQ(seen.all("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(seen.header("authorization"), "Basic YWRtaW46c2VjcmV0");
    EXPECT_FALSE(seen.header("expect"));
    EXPECT_EQ(text(answer), R"({"body":)" + sent + R"(,"status":200})");
  }
}

}  // namespace
}  // namespace panelwright
