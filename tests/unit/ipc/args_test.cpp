// The one reader of a call's arguments: a required and an optional argument
// taken from every kind of payload the page can send.

#include "platform/ipc/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace panelwright;

namespace {

// A text that does not parse fails the test and still yields a payload, holding a null value, so
// the case table can be built.
json::Payload json_payload(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? json::Payload(*v) : json::Payload(json::Value());
}

// What the page sees: the value read, "<none>" for an absent optional one, or the error text.
template <class Result>
std::string shown(const Result& r) {
  if (!r) return r.error();
  if constexpr (requires { r->has_value(); }) {
    return *r ? **r : "<none>";
  } else {
    return *r;
  }
}

TEST(Args, RequiredAndOptionalOnEveryPayload) {
  const std::string prefix = "invalid args `key` for command `cmd`: ";
  const std::string missing = prefix + "command cmd missing required key key";
  const std::string bytes = prefix + "command cmd expected a value for key key but the IPC call used a bytes payload";
  struct Case {
    const char* what;
    json::Payload payload;
    std::string required;
    std::string optional;
  };
  const std::vector<Case> cases = {
      {"member", json_payload(R"({"key":"v","other":1})"), "v", "v"},
      {"null member", json_payload(R"({"key":null})"), prefix + "invalid type: null, expected a string", "<none>"},
      {"wrong type", json_payload(R"({"key":5})"), prefix + "invalid type: integer `5`, expected a string",
       prefix + "invalid type: integer `5`, expected a string"},
      {"key differs in case", json_payload(R"({"Key":"v"})"), missing, "<none>"},
      {"empty object", json_payload("{}"), missing, "<none>"},
      {"null", json_payload("null"), missing, "<none>"},
      {"array", json_payload(R"(["v"])"), missing, "<none>"},
      {"string", json_payload(R"("key")"), missing, "<none>"},
      {"bytes", json::Payload(json::Bytes{'{', '}'}), bytes, "<none>"},
      {"empty bytes", json::Payload(json::Bytes{}), bytes, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(ipc::take_argument("cmd", "key", c.payload, ipc::read_text)), c.required);
    // read_optional_text takes a pointer to the member's value, so each value found is passed by
    // address.
    EXPECT_EQ(shown(ipc::take_optional_argument("cmd", "key", c.payload,
                                                [](const json::Value& v) { return ipc::read_optional_text(&v); })),
              c.optional);
  }
}

}  // namespace
