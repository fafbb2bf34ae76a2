// The gate's decisions for every kind of caller, and the opener's URL scope.
#include "src/config/permission_gate.hpp"
#include "src/config/designer_url.hpp"
#include "src/config/opener_scope.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

using namespace panelwright;
using namespace panelwright::config;

namespace {

const std::string kDesigner(designer_url());

std::shared_ptr<PermissionAuthority> authority() {
  static const auto a = PermissionAuthority::build(designer_url());
  EXPECT_TRUE(a.has_value()) << a.error();
  return *a;
}

std::string designer_host() {
  auto start = kDesigner.find("://") + 3;
  return kDesigner.substr(start, kDesigner.find('/', start) - start);
}

ipc::CallContext context(std::string window, std::string webview, bool local, std::string url) {
  ipc::CallContext c;
  c.window_label = std::move(window);
  c.webview_label = std::move(webview);
  c.local = local;
  c.origin_url = std::move(url);
  return c;
}

}  // namespace

TEST(PermissionGate, DecidesEveryKindOfCall) {
  const std::string host = designer_host();
  struct Case {
    std::string command;
    std::string window;
    bool local;
    std::string url;
    std::optional<std::string> refusal;  // nothing: admitted
  };
  auto acl = [](std::string name) { return std::optional<std::string>("Command " + name + " not allowed by ACL"); };
  const std::string title = "plugin:window|title";
  const Case cases[] = {
      // The designer page at any path, query or fragment.
      {title, "main", false, kDesigner, std::nullopt},
      {title, "main", false, kDesigner + "editor/page?plate=3&x=%20#layout", std::nullopt},
      {title, "main", false, kDesigner + "?", std::nullopt},
      {title, "main", false, kDesigner + "#", std::nullopt},
      // Same host over plain HTTP, another port, or a look-alike host.
      {title, "main", false, "http://" + host + "/", acl(title)},
      {title, "main", false, "https://" + host + ":4443/", acl(title)},
      {title, "main", false, "https://" + host + ".example.net/", acl(title)},
      {title, "main", false, "https://evil.example/" + host + "/", acl(title)},
      // The local development origin: HTTPS at port 8080 only.
      {title, "main", false, "https://localhost:8080/", std::nullopt},
      {title, "main", false, "https://localhost:8080/designer/index.html?v=2#top", std::nullopt},
      {title, "main", false, "https://localhost:8081/", acl(title)},
      {title, "main", false, "http://localhost:8080/", acl(title)},
      {title, "main", false, "https://127.0.0.1:8080/", acl(title)},
      // Unparseable or empty page addresses are no match.
      {title, "main", false, "", acl(title)},
      {title, "main", false, "not a url", acl(title)},
      // Addresses up to the length limit are read; longer ones are refused
      // at once, whatever they hold.
      {title, "main", false, kDesigner + std::string(kMaxCallerUrlLength - kDesigner.size(), 'a'), std::nullopt},
      {title, "main", false, kDesigner + std::string(kMaxCallerUrlLength - kDesigner.size() + 1, 'a'), acl(title)},
      {title, "main", false, kDesigner + std::string(10 << 20, '/'), acl(title)},
      {"get_plates_command", "main", false, kDesigner + std::string(10 << 20, '/'), acl("get_plates_command")},
      // The application's own content.
      {title, "main", true, "", std::nullopt},
      // Another window, whatever its origin.
      {title, "second", true, "", acl(title)},
      {title, "second", false, kDesigner, acl(title)},
      {title, "Main", false, kDesigner, acl(title)},
      {"get_plates_command", "second", false, kDesigner, acl("get_plates_command")},
      {"get_plates_command", "second", true, "", acl("get_plates_command")},
      // Commands the table does not hold.
      {"plugin:opener|open_path", "main", false, kDesigner, acl("plugin:opener|open_path")},
      {"plugin:window|set_title", "main", false, kDesigner, acl("plugin:window|set_title")},
      {"plugin:http|fetch", "main", false, kDesigner, acl("plugin:http|fetch")},
      {"plugin:mqtt", "main", false, kDesigner, acl("plugin:mqtt")},
      {"plugin:mqtt|", "main", false, kDesigner, acl("plugin:mqtt|")},
      {"plugin:MQTT|connect", "main", false, kDesigner, acl("plugin:MQTT|connect")},
      {"plugin:mqtt|Connect", "main", false, kDesigner, acl("plugin:mqtt|Connect")},
      {"plugin:mqtt|connect|extra", "main", false, kDesigner, acl("plugin:mqtt|connect|extra")},
      {"plugin:mqtt|connect ", "main", false, kDesigner, acl("plugin:mqtt|connect ")},
      // Admitted by the table; the dispatch then looks for the set, and no
      // plugin "shell" is registered (the gui test sees that refusal).
      {"plugin:mqtt|connect", "main", false, kDesigner, std::nullopt},
      {"plugin:opener|open_url", "main", true, "", std::nullopt},
      {"plugin:shell|open", "main", false, kDesigner, std::nullopt},
      {"plugin:shell|open", "main", true, "", std::nullopt},
      {"plugin:shell|open", "second", false, kDesigner, acl("plugin:shell|open")},
      // The program's own commands: any name from an admitted caller reaches
      // the router, which knows its own names.
      {"get_plates_command", "main", false, kDesigner, std::nullopt},
      {"get_plates_command", "main", false, kDesigner + "x?y#z", std::nullopt},
      {"get_plates_command", "main", false, "https://localhost:8080/", std::nullopt},
      {"get_plates_command", "main", true, "", std::nullopt},
      {"greet", "main", false, "http://localhost:8080/", acl("greet")},
      {"no_such_command", "main", false, kDesigner, std::nullopt},
  };
  PermissionGate gate(authority());
  for (const Case& c : cases) {
    EXPECT_EQ(gate.refuse(context(c.window, c.window, c.local, c.url), c.command), c.refusal)
        << c.command << " from " << c.window << " at " << (c.local ? "local content" : c.url);
  }
}

// The designer address is taken literally, whatever pattern syntax it holds:
// every address the configure check admits (the same table drives that
// check's own test) builds a gate that admits the page at that address and
// nothing the address would match only as a pattern.
TEST(PermissionGate, DesignerAddressIsTakenLiterally) {
  std::ifstream table(std::string(PW_TEST_DATA_DIR) + "/designer_addresses.txt");
  ASSERT_TRUE(table);
  const std::string title = "plugin:window|title";
  int admitted = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string verdict, address;
    fields >> verdict >> address;
    if (verdict != "admit") continue;
    ++admitted;
    auto built = PermissionAuthority::build(address);
    ASSERT_TRUE(built) << address << ": " << built.error();
    PermissionGate gate(*built);
    for (std::string url; fields >> url;) {
      bool want = url[0] == '+';
      url.erase(0, 1);
      EXPECT_EQ(!gate.refuse(context("main", "main", false, url), title).has_value(), want)
          << "designer " << address << ", page " << url;
    }
    EXPECT_FALSE(gate.refuse(context("main", "main", false, address), "get_plates_command")) << address;
  }
  EXPECT_GT(admitted, 0);
}

TEST(PermissionAuthority, FindGrantsKeepsOnlyTheMatchingGrants) {
  auto local = authority()->find_grants("plugin:shell|open", "main", "main", CallerOrigin::local_content());
  ASSERT_TRUE(local);
  ASSERT_EQ(local->size(), 2u);  // the shell's open permission is granted twice
  EXPECT_TRUE((*local)[0].origin.is_local());
  auto remote = authority()->find_grants("plugin:window|title", "main", "other", CallerOrigin::remote(kDesigner));
  ASSERT_TRUE(remote);
  ASSERT_EQ(remote->size(), 1u);
  EXPECT_EQ((*remote)[0].origin.pattern_text(), *literal_origin_text(kDesigner));
  EXPECT_FALSE(authority()->find_grants("plugin:window|title", "other", "main", CallerOrigin::local_content()));
}

TEST(OpenerScope, OpensOnlyMailTelephoneAndWebAddressesWithTheSystemHandler) {
  struct Case {
    std::string url;
    std::optional<std::string> program;
    bool allowed;
  };
  const Case cases[] = {
      {"tel:+4930123456", std::nullopt, true},
      {"mailto:someone@example.com", std::nullopt, true},
      {"https://example.com/a/b?c#d", std::nullopt, true},
      {"http://192.0.2.10/", std::nullopt, true},
      {"ftp://192.0.2.10/file", std::nullopt, false},
      {"file:///etc/passwd", std::nullopt, false},
      {"javascript:alert(1)", std::nullopt, false},
      {"HTTPS://example.com/", std::nullopt, false},
      {"https:example.com", std::nullopt, false},
      {"", std::nullopt, false},
      {"https://example.com/", "firefox", false},
      {"tel:+4930123456", "", false},
  };
  OpenUrlScope scope;
  auto check = scope.check();
  EXPECT_FALSE(check("https://example.com/", std::nullopt)) << "admits nothing before it is bound";
  scope.bind(permission_authority(*build_context()));
  for (const Case& c : cases) EXPECT_EQ(check(c.url, c.program), c.allowed) << c.url;
}

TEST(OpenerScope, ScopeReadsAreCachedPerSetAndEntryType) {
  auto first = authority()->scope_for_set<UrlScopeEntry>("opener", &read_url_scope_entry);
  auto second = authority()->scope_for_set<UrlScopeEntry>("opener", &read_url_scope_entry);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->allow.size(), 4u);

  // Another entry type reads the same scope afresh; a reader's failure is
  // reported and not cached.
  using Text = std::string;
  ScopeReader<Text> failing = [](const ScopeValue&) -> std::expected<Text, std::string> {
    return std::unexpected(std::string("unreadable"));
  };
  auto failed = authority()->scope_for_set<Text>("opener", failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "unreadable");
  ScopeReader<Text> url_text = [](const ScopeValue& v) -> std::expected<Text, std::string> {
    return v.at("url").get<std::string>();
  };
  auto texts = authority()->scope_for_set<Text>("opener", url_text);
  ASSERT_TRUE(texts);
  EXPECT_EQ((*texts)->allow.front(), "mailto:*");

  auto none = authority()->scope_for_set<UrlScopeEntry>("mqtt", &read_url_scope_entry);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->allow.empty() && (*none)->deny.empty());
  auto grants = authority()->find_grants("plugin:opener|open_url", "main", "main", CallerOrigin::local_content());
  ASSERT_TRUE(grants);
  auto command = authority()->command_scope<UrlScopeEntry>(*grants, &read_url_scope_entry);
  ASSERT_TRUE(command);
  EXPECT_TRUE(command->allow.empty());
}
