#include "platform/json/json.hpp"
#include "platform/url/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

namespace pu = panelwright::url;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Cases whose hosts need the full Unicode IDNA mapping (non-ASCII input text).
bool needs_idna(std::string_view input) {
  for (char c : input)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

}  // namespace

TEST(Url, WebPlatformTestData) {
  auto data = panelwright::json::parse(read_file(std::string(PW_TEST_DATA_DIR) + "/wpt/urltestdata.json"));
  ASSERT_TRUE(data) << data.error();
  int total = 0, passed = 0, plain_total = 0, plain_passed = 0;
  std::ostringstream failures;
  for (const auto& c : *data) {
    if (!c.is_object()) continue;
    const std::string input = c.at("input").get<std::string>();
    std::optional<pu::Url> base;
    bool ok = true;
    std::string why;
    if (!c.at("base").is_null()) {
      auto b = pu::parse(c.at("base").get<std::string>());
      if (!b) {
        ok = false;
        why = "base failed: " + b.error();
      } else {
        base = *b;
      }
    }
    if (ok) {
      auto u = pu::parse(input, base ? &*base : nullptr);
      if (c.value("failure", false)) {
        if (u) ok = false, why = "parsed as " + u->href();
      } else if (!u) {
        ok = false;
        why = "failed: " + u.error();
      } else {
        const std::pair<const char*, std::string> got[] = {
            {"href", u->href()},         {"protocol", u->protocol()}, {"username", u->username()},
            {"password", u->password()}, {"host", u->host()},         {"hostname", u->hostname()},
            {"port", u->port()},         {"pathname", u->pathname()}, {"search", u->search()},
            {"hash", u->hash()},         {"origin", u->origin()}};
        for (const auto& [key, value] : got) {
          if (!c.contains(key)) continue;
          if (c.at(key).get<std::string>() != value) {
            ok = false;
            why += std::string(key) + "=" + value + " (want " + c.at(key).get<std::string>() + ") ";
          }
        }
      }
    }
    ++total;
    passed += ok;
    if (!needs_idna(input)) {
      ++plain_total;
      plain_passed += ok;
    }
    if (!ok) failures << "  " << panelwright::json::quoted(input) << ": " << why << "\n";
  }
  std::cout << "URL WPT: " << passed << " of " << total << " passed; without non-ASCII input: " << plain_passed
            << " of " << plain_total << "\n"
            << failures.str();
  EXPECT_GE(plain_passed * 100, plain_total * 95);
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
      {"a", "1"}, {"b", "x y z"}, {"c", ""}, {"", "v"}, {"d", "%ZZ"}, {"e", "\xC3\xA9"}, {"f", "\xEF\xBF\xBD"}, {"a", "2"}};
  EXPECT_EQ(u->query_pairs(), want);
  EXPECT_TRUE(pu::parse("http://h/")->query_pairs().empty());
}
