/*
 * Tests reading semantic version strings into their parts, the address form of locally served
 * pages, and the exact refusal texts that dispatch answers with. Each version case checks every
 * part and that the parsed value writes back to the exact input. Each refused version must also
 * come with a non-empty reason.
 */
#include "platform/shell/config.hpp"
#include "platform/shell/shell.hpp"

#include <gtest/gtest.h>

namespace {

using namespace panelwright::shell;

// UINT64_MAX is the largest major number accepted. The same text plus one, 18446744073709551616,
// is among the refusals below.
TEST(SemVer, Parses) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  } cases[] = {
      {"0.3.1", 0, 3, 1, "", ""},
      {"10.20.30", 10, 20, 30, "", ""},
      {"1.0.0-rc.1+build.5", 1, 0, 0, "rc.1", "build.5"},
      {"1.0.0-alpha-1", 1, 0, 0, "alpha-1", ""},
      {"1.0.0+001", 1, 0, 0, "", "001"},
      {"18446744073709551615.0.0", UINT64_MAX, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    EXPECT_EQ(v->text(), c.text);
  }
}

TEST(SemVer, Refuses) {
  // Refused are leading zeros in a numeric part or a numeric pre-release, empty pre-release, build
  // or identifier parts ("a..b"), surrounding characters such as a space or "v", overflow, and "_"
  // in an identifier.
  for (const char* text : {"", "1", "1.2", "1.2.", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                           "1.2.3 ", "v1.2.3", "1.2.x", "18446744073709551616.0.0", "1.2.3-a_b"}) {
    auto v = parse_semver(text);
    EXPECT_FALSE(v) << '"' << text << "\" parsed";
    if (!v) {
      EXPECT_FALSE(v.error().empty());
    }
  }
}

TEST(LocalContent, Addresses) {
  EXPECT_EQ(local_url("index.html"), "panelwright://localhost/index.html");
  EXPECT_EQ(local_url("/a/b.js"), "panelwright://localhost/a/b.js");
  EXPECT_TRUE(is_local_url("panelwright://localhost/index.html"));
  EXPECT_TRUE(is_local_url("panelwright://localhost/"));
  // The host must be exactly "localhost": a longer host that only starts with it is not local.
  EXPECT_FALSE(is_local_url("panelwright://localhost.evil/"));
  EXPECT_FALSE(is_local_url("https://localhost/index.html"));
  EXPECT_FALSE(is_local_url("http://panelwright.localhost/"));
}

TEST(DispatchRefusals, Texts) {
  EXPECT_EQ(plugin_not_found("shell"), "plugin shell not found");
  EXPECT_EQ(command_not_found("nope"), "Command nope not found");
}

}  // namespace
