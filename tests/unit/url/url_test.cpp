#include "platform/url/url_parser.hpp"
#include "tests/unit/url/url_wpt.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <optional>

namespace pu = panelwright::url;

TEST(Url, WebPlatformTestData) {
  namespace wpt = pu::wpt;
  auto data = panelwright::json::parse(wpt::read_file(std::string(PW_TEST_DATA_DIR) + "/wpt/urltestdata.json"));
  ASSERT_TRUE(data) << data.error();
  auto r = wpt::run_url_cases(*data);
  std::cout << "URL WPT: " << r.passed << " of " << r.total << " passed; without non-ASCII input: " << r.plain_passed
            << " of " << r.plain_total << "\n"
            << r.failures;
  EXPECT_GE(r.plain_passed * 100, r.plain_total * 95);
}

TEST(Url, ComponentsAndPorts) {
  struct Case {
    const char* input;
    const char* href;
    const char* origin;
    int port_or_default;  // -1: none
  };
  const Case cases[] = {
      {"HTTPS://User:Pa%20ss@EXAMPLE.com:443/a/./b/../c?x#y", "https://User:Pa%20ss@example.com/a/c?x#y",
       "https://example.com", 443},
      {"http://[0:0::1]:8080", "http://[::1]:8080/", "http://[::1]:8080", 8080},
      {"http://0x7f.1/", "http://127.0.0.1/", "http://127.0.0.1", 80},
      {"mqtt://broker:1883/t", "mqtt://broker:1883/t", "null", 1883},
      {"mailto:a@b", "mailto:a@b", "null", -1},
      {"file:///C|/x", "file:///C:/x", "null", -1},
  };
  for (const auto& c : cases) {
    auto u = pu::parse(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->href(), c.href);
    EXPECT_EQ(u->origin(), c.origin);
    auto p = u->port_or_default();
    EXPECT_EQ(p ? int(*p) : -1, c.port_or_default) << c.input;
  }
  EXPECT_FALSE(pu::parse("http://exa mple.com/"));
  EXPECT_FALSE(pu::parse("http://a:65536/"));
  EXPECT_FALSE(pu::parse("no-scheme"));
  auto base = pu::parse("http://h/a/b?q");
  ASSERT_TRUE(base);
  EXPECT_EQ(pu::parse("../c", &*base)->href(), "http://h/c");
  EXPECT_EQ(pu::parse("?z", &*base)->href(), "http://h/a/b?z");
  EXPECT_EQ(pu::parse("//o:1/p", &*base)->href(), "http://o:1/p");
}

TEST(Url, QueryPairs) {
  auto u = pu::parse("http://h/?a=1&b=x+y%20z&&c&=v&d=%ZZ&e=%C3%A9&f=%FF&a=2");
  ASSERT_TRUE(u);
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"},        {"b", "x y z"},        {"c", ""}, {"", "v"}, {"d", "%ZZ"},
      {"e", "\xC3\xA9"}, {"f", "\xEF\xBF\xBD"}, {"a", "2"}};
  EXPECT_EQ(u->query_pairs(), want);
  EXPECT_TRUE(pu::parse("http://h/")->query_pairs().empty());
}

// Lossy decoding replaces each maximal broken part: a surrogate's three bytes
// are three replacements, a cut-short sequence one.
TEST(Url, QueryPairsReplaceEachBrokenPart) {
  auto u = pu::parse("http://h/?s=%ED%A0%80&o=%E0%80%80&c=%E2%82x");
  ASSERT_TRUE(u);
  const std::string r = "\xEF\xBF\xBD";
  std::vector<std::pair<std::string, std::string>> want = {{"s", r + r + r}, {"o", r + r + r}, {"c", r + "x"}};
  EXPECT_EQ(u->query_pairs(), want);
}

// The password's bytes as they stand in the input, wherever the parser finds
// the user information.
TEST(Url, PasswordRange) {
  auto in_input = [](std::string_view input) -> std::optional<std::string> {
    auto r = pu::password_range(input);
    if (!r) return std::nullopt;
    return std::string(input.substr(r->begin, r->end - r->begin));
  };
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"http://me:pw@h/", "pw"},
      {"http://a@b:pw@h/", "pw"},
      {"http://a:x@b:pw@h/", "x@b:pw"},
      {"http://me:pw@h/x@y:z", "pw"},
      {"http:\\\\me:pw@h", "pw"},
      {"http:me:pw@h", "pw"},
      {"foo://me:pw@h/", "pw"},
      {"  http://me:p\tw@h\n", "p\tw"},
      {"h\nttp://m\te:pw@h", "pw"},
      {"http://m\xFF\xFE\t:pw@h", "pw"},
      {"http://me:pw@h:99999/", "pw"},
      {"http://me:pw@", "pw"},
      {"http://u:@h/", ""},
      // Skipped bytes alone are an empty password; around a kept byte they go with it.
      {"http://me:\t@h/", ""},
      {"http://me:\r\n@h/", ""},
      {"http://me:\tp\n@h/", "\tp\n"},
      {"http://me@h/", std::nullopt},
      {"http://h/a:b@c", std::nullopt},
      {"foo:me:pw@h", std::nullopt},
      {"file://me:pw@h/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(in_input(input), want) << input;
  const auto empty = pu::password_range("http://me:\t\t@h/");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->begin, 10u);  // just after the ':'

  // Over the conformance data: the range, tabs and newlines dropped and
  // percent-encoded, is the parsed password.
  namespace wpt = pu::wpt;
  auto data = panelwright::json::parse(wpt::read_file(std::string(PW_TEST_DATA_DIR) + "/wpt/urltestdata.json"));
  ASSERT_TRUE(data) << data.error();
  int with_password = 0;
  for (const auto& c : *data) {
    if (!c.is_object() || !c.at("base").is_null()) continue;
    const std::string input = c.at("input").get<std::string>();
    auto u = pu::parse(input);
    if (!u) continue;
    const auto range = in_input(input);
    if (!u->password().empty()) {
      ++with_password;
      ASSERT_TRUE(range) << input;
    }
    if (!range) continue;
    std::string kept;
    for (char ch : *range)
      if (ch != '\t' && ch != '\n' && ch != '\r') kept += ch;
    std::string encoded;
    pu::percent_encode_append(encoded, kept, pu::EncodeSet::userinfo);
    EXPECT_EQ(encoded, u->password()) << input;
  }
  EXPECT_GT(with_password, 5);
}
