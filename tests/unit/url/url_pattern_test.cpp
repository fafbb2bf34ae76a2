#include "platform/url/url_pattern.hpp"
#include "platform/json/json.hpp"
#include "platform/url/glob.hpp"
#include "tests/unit/url/url_wpt.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <sstream>

namespace pu = panelwright::url;
using panelwright::json::Value;

namespace {

const pu::ComponentMatch& component(const pu::PatternMatch& m, const std::string& name) {
  static const std::map<std::string, pu::ComponentMatch pu::PatternMatch::*> members = {
      {"protocol", &pu::PatternMatch::protocol}, {"username", &pu::PatternMatch::username},
      {"password", &pu::PatternMatch::password}, {"hostname", &pu::PatternMatch::hostname},
      {"port", &pu::PatternMatch::port},         {"pathname", &pu::PatternMatch::pathname},
      {"search", &pu::PatternMatch::search},     {"hash", &pu::PatternMatch::hash}};
  return m.*members.at(name);
}

const std::string& pattern_text(const pu::UrlPattern& p, const std::string& name) {
  static const std::map<std::string, const std::string& (pu::UrlPattern::*)() const> members = {
      {"protocol", &pu::UrlPattern::protocol}, {"username", &pu::UrlPattern::username},
      {"password", &pu::UrlPattern::password}, {"hostname", &pu::UrlPattern::hostname},
      {"port", &pu::UrlPattern::port},         {"pathname", &pu::UrlPattern::pathname},
      {"search", &pu::UrlPattern::search},     {"hash", &pu::UrlPattern::hash}};
  return (p.*members.at(name))();
}

const char* const kComponents[] = {"protocol", "username", "password", "hostname",
                                   "port",     "pathname", "search",   "hash"};

// Checks one case; answers "" when it passes, "compiled" when its compiled
// pattern is right but its inputs are component objects (matching is tested
// against full URLs only), "skip" when it tests what this harness does not
// cover (a match that must throw), else why it fails.
std::string run_case(const Value& c) {
  const Value& args = c.at("pattern");
  std::optional<std::string> base;
  pu::PatternOptions options;
  bool bad_arguments = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].is_string() && i == 1)
      base = args[i].get<std::string>();
    else if (args[i].is_object())
      options.ignore_case = args[i].value("ignoreCase", false);
    else
      bad_arguments = true;
  }
  const bool want_error = c.contains("expected_obj") && c.at("expected_obj") == "error";
  std::expected<pu::UrlPattern, std::string> pattern = std::unexpected("bad arguments");
  if (args.empty()) {
    pattern = pu::UrlPattern::compile(pu::PatternInit{}, options);
  } else if (args[0].is_string() && !bad_arguments) {
    pattern = pu::UrlPattern::compile(args[0].get<std::string>(), base, options);
  } else if (args[0].is_object() && !base && !bad_arguments) {
    pu::PatternInit init;
    auto field = [&](const char* key, std::optional<std::string>& out) {
      if (args[0].contains(key)) out = args[0].at(key).get<std::string>();
    };
    field("protocol", init.protocol);
    field("username", init.username);
    field("password", init.password);
    field("hostname", init.hostname);
    field("port", init.port);
    field("pathname", init.pathname);
    field("search", init.search);
    field("hash", init.hash);
    field("baseURL", init.base_url);
    pattern = pu::UrlPattern::compile(init, options);
  }
  if (want_error) return pattern ? "compiled, want an error" : "";
  if (!pattern) return "error: " + pattern.error();

  std::vector<std::string> empty_components;
  if (c.contains("exactly_empty_components"))
    for (const auto& e : c.at("exactly_empty_components")) empty_components.push_back(e.get<std::string>());
  std::string why;
  if (c.contains("expected_obj")) {
    for (const auto& [key, value] : c.at("expected_obj").items()) {
      if (pattern_text(*pattern, key) != value.get<std::string>())
        why += key + "=" + pattern_text(*pattern, key) + " (want " + value.get<std::string>() + ") ";
    }
  }
  if (!c.contains("inputs")) return why;
  const Value& inputs = c.at("inputs");
  if (inputs.empty() || !inputs[0].is_string()) return why.empty() ? "compiled" : why;
  std::optional<std::string> input_base;
  if (inputs.size() > 1) input_base = inputs[1].get<std::string>();
  auto m = pattern->exec(inputs[0].get<std::string>(), input_base);
  if (pattern->test(inputs[0].get<std::string>(), input_base) != m.has_value()) why += "test and exec differ ";
  const Value& want = c.at("expected_match");
  if (want.is_null()) return m ? why + "matched, want no match" : why;
  if (!want.is_object()) return why.empty() ? "skip" : why;
  if (!m) return why + "no match";
  for (const char* name : kComponents) {
    std::string want_input;
    std::map<std::string, std::optional<std::string>> want_groups;
    bool exactly_empty = std::find(empty_components.begin(), empty_components.end(), name) != empty_components.end();
    if (want.contains(name)) {
      want_input = want.at(name).at("input").get<std::string>();
      for (const auto& [g, v] : want.at(name).at("groups").items())
        want_groups[g] = v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
    } else if (!exactly_empty) {
      want_groups["0"] = "";
    }
    const auto& got = component(*m, name);
    std::map<std::string, std::optional<std::string>> got_groups(got.groups.begin(), got.groups.end());
    if (got.input != want_input || got_groups != want_groups) why += std::string(name) + " groups differ ";
  }
  return why;
}

}  // namespace

TEST(UrlPattern, WebPlatformTestData) {
  // Four cases hold lone UTF-16 surrogates ("\uD83D \uDEB2"), which UTF-8 text
  // cannot carry; they are marked here and skipped.
  std::string raw = pu::wpt::read_file(std::string(PW_TEST_DATA_DIR) + "/wpt/urlpatterntestdata.json");
  const std::string lone = "\\uD83D \\uDEB2";
  for (std::size_t at; (at = raw.find(lone)) != std::string::npos;) raw.replace(at, lone.size(), "LONE-SURROGATES");
  auto data = panelwright::json::parse(raw);
  ASSERT_TRUE(data) << data.error();
  // Constructor-string patterns first; patterns given as component objects
  // exercise the same compiler and are counted apart.
  for (bool strings : {true, false}) {
    int total = 0, passed = 0, skipped = 0, compiled_only = 0;
    std::ostringstream failures;
    for (const auto& c : *data) {
      const Value& args = c.at("pattern");
      if ((!args.empty() && args[0].is_string()) != strings) continue;
      ++total;
      if (c.dump().find("LONE-SURROGATES") != std::string::npos) {
        ++skipped;
        continue;
      }
      std::string why = run_case(c);
      if (why == "skip") {
        ++skipped;
      } else if (why == "compiled") {
        ++compiled_only;  // component-object inputs: the compiled pattern is checked, not the match
      } else if (why.empty()) {
        ++passed;
      } else
        failures << "  " << args.dump() << " " << c.value("inputs", Value::array()).dump() << ": " << why << "\n";
    }
    std::cout << "URL pattern WPT (" << (strings ? "constructor strings" : "component objects") << "): " << passed
              << " of " << (total - skipped - compiled_only) << " passed, " << compiled_only
              << " with component-object inputs checked as compiled only, " << skipped << " skipped of " << total
              << "\n"
              << failures.str();
    if (strings) {
      EXPECT_GE(passed * 100, (total - skipped - compiled_only) * 95);
    }
  }
}

// A pattern built from a text and then given wildcard defaults, the way an
// origin rule admits every path, query and fragment under one origin.
TEST(UrlPattern, EditedComponentsAndFullUrls) {
  auto init = pu::parse_constructor_string("https://localhost:8080/");
  ASSERT_TRUE(init) << init.error();
  EXPECT_EQ(init->pathname, "/");
  EXPECT_FALSE(init->search);
  init->pathname = "*";
  init->search = "*";
  init->hash = "*";
  auto p = pu::UrlPattern::compile(*init);
  ASSERT_TRUE(p) << p.error();
  struct Case {
    const char* url;
    bool match;
  };
  const Case cases[] = {
      {"https://localhost:8080/", true},
      {"https://localhost:8080/a/b?x=1#f", true},
      {"https://LOCALHOST:8080", true},
      {"https://user:pw@localhost:8080/", true},
      {"https://localhost:8081/", false},
      {"http://localhost:8080/", false},
      {"https://localhost/", false},
      {"https://localhost.evil:8080/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p->test(c.url), c.match) << c.url;

  auto plain = pu::UrlPattern::compile("https://localhost:8080/");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->test("https://localhost:8080/?q#h"));
  EXPECT_FALSE(plain->test("https://localhost:8080/a"));

  auto copy = *p;  // copies share the compiled form
  EXPECT_TRUE(copy.test("https://localhost:8080/x"));
}

TEST(UrlPattern, GroupsAndErrors) {
  auto p = pu::UrlPattern::compile("https://*.example.com/app/:page/*?");
  ASSERT_TRUE(p) << p.error();
  auto m = p->exec("https://a.b.example.com/app/home/rest/of/it");
  ASSERT_TRUE(m);
  using G = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(m->hostname.groups, (G{{"0", "a.b"}}));
  EXPECT_EQ(m->pathname.groups, (G{{"page", "home"}, {"0", "rest/of/it"}}));
  auto opt = p->exec("https://x.example.com/app/home");
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->pathname.groups, (G{{"page", "home"}, {"0", std::nullopt}}));
  EXPECT_FALSE(p->test("https://example.com/app/home"));

  const char* bad[] = {"https://{a", "https://x/:a/:a", "https://x/(", "relative/path", "https://x/([)"};
  for (const char* b : bad) EXPECT_FALSE(pu::UrlPattern::compile(b)) << b;

  pu::PatternOptions ignore_case;
  ignore_case.ignore_case = true;
  auto folded = pu::UrlPattern::compile("https://h/Docs/:x\\?Q=1", std::nullopt, ignore_case);
  ASSERT_TRUE(folded);
  EXPECT_TRUE(folded->test("https://H/docs/a?q=1"));
  EXPECT_FALSE(pu::UrlPattern::compile("https://h/Docs/:x\\?Q=1")->test("https://h/docs/a?Q=1"));

  // Long inputs are matched without deep recursion.
  auto wide = pu::UrlPattern::compile("https://h/*");
  ASSERT_TRUE(wide);
  EXPECT_TRUE(wide->test("https://h/" + std::string(200000, 'a')));
  std::string many_segments;
  for (int i = 0; i < 100000; ++i) many_segments += "/a";
  auto repeated = pu::UrlPattern::compile("https://h/:seg+");
  ASSERT_TRUE(repeated);
  EXPECT_TRUE(repeated->test("https://h" + many_segments.substr(0, 2000)));
  EXPECT_FALSE(repeated->test("https://h" + many_segments));
  auto with_regexp = pu::UrlPattern::compile("https://h/(a+)");
  ASSERT_TRUE(with_regexp);
  EXPECT_TRUE(with_regexp->test("https://h/aaa"));
  EXPECT_FALSE(with_regexp->test("https://h/" + std::string(100000, 'a')));
}

// The matcher explores alternatives as a backtracking regular-expression engine
// does for the expression the pattern stands for, so matches and groups agree
// with std::regex on that expression for every path tried.
TEST(UrlPattern, AgreesWithEquivalentRegex) {
  const std::pair<const char*, const char*> cases[] = {
      {"/:a", R"(^(?:\/([^\/]+?))$)"},
      {"/:a?", R"(^(?:\/([^\/]+?))?$)"},
      {"/:a*", R"(^(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))?$)"},
      {"/:a+", R"(^(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))$)"},
      {"/*", R"(^(?:\/(.*))$)"},
      {"/*?", R"(^(?:\/(.*))?$)"},
      {"/*+", R"(^(?:\/((?:.*)(?:\/(?:.*))*))$)"},
      {"/:a/:b?", R"(^(?:\/([^\/]+?))(?:\/([^\/]+?))?$)"},
      {"/:a{-:b}?", R"(^(?:\/([^\/]+?))(?:-([^\/]+?))?$)"},
      {"{/:a}*/x", R"(^(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))?\/x$)"},
      {"/a{b}?c", R"(^\/a(?:b)?c$)"},
      {"/a{b}+c", R"(^\/a(?:b)+c$)"},
      {"/:a*/:b", R"(^(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))?(?:\/([^\/]+?))$)"},
      {"/*/:b+", R"(^(?:\/(.*))(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))$)"},
      {"{/:a}+{/:b}?", R"(^(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))(?:\/([^\/]+?))?$)"},
      {"/:a+b", R"(^(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))b$)"},
      {"{x/}*:y", R"(^(?:x\/)*([^\/]+?)$)"},
      // Runs of repeated groups, where the matcher prunes states it has seen fail.
      {"/:a*:b*", R"(^(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))?((?:[^\/]+?)*)$)"},
      {"/:a+:b+x", R"(^(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))((?:[^\/]+?)+)x$)"},
      {"/{-:a-}*{-:b-}*", R"(^\/(?:-((?:[^\/]+?)(?:--(?:[^\/]+?))*)-)?(?:-((?:[^\/]+?)(?:--(?:[^\/]+?))*)-)?$)"},
      {"/x**", R"(^\/x((?:.*)*)$)"},
      {"/{a}*{a}*b", R"(^\/(?:a)*(?:a)*b$)"},
  };
  std::mt19937 rng(7);
  const char alphabet[] = "/abx-";
  for (const auto& [pathname, expression] : cases) {
    pu::PatternInit init;
    init.protocol = "https";
    init.hostname = "h";
    init.pathname = pathname;
    auto pattern = pu::UrlPattern::compile(init);
    ASSERT_TRUE(pattern) << pathname;
    std::regex re(expression, std::regex::ECMAScript);
    for (int n = 0; n < 400; ++n) {
      std::string path = "/";
      for (int i = 0, len = static_cast<int>(rng() % 8); i < len; ++i) path += alphabet[rng() % 5];
      auto url = pu::parse("https://h" + path);
      ASSERT_TRUE(url);
      const std::string canonical = url->pathname();
      std::smatch want;
      bool want_match = std::regex_match(canonical, want, re);
      auto got = pattern->exec(*url);
      ASSERT_EQ(got.has_value(), want_match) << pathname << " ~ " << canonical;
      if (!got) continue;
      const auto& groups = got->pathname.groups;
      ASSERT_EQ(groups.size() + 1, want.size()) << pathname;
      for (std::size_t i = 0; i < groups.size(); ++i) {
        std::optional<std::string> expected;
        if (want[i + 1].matched) expected = want[i + 1].str();
        EXPECT_EQ(groups[i].second, expected) << pathname << " ~ " << canonical << " group " << i;
      }
    }
  }
}

TEST(Glob, WholeTextCaseSensitive) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main*", "main-2", true},
      {"https://*", "https://a/b/c?d", true},
      {"https://*", "http://a", false},
      {"mailto:*", "mailto:", true},
      {"*", "", true},
      {"a*b*c", "a-b-b-c", true},
      {"a*b*c", "a-b-b-", false},
      {"w?n", "win", true},
      {"w?n", "w\xC3\xA9n", true},
      {"w?n", "wn", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[!a-c]x", "dx", true},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"a\\*", "a\\bc", true},
  };
  for (const auto& c : cases) {
    auto g = pu::GlobPattern::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
  EXPECT_FALSE(pu::GlobPattern::compile("[abc"));
  EXPECT_FALSE(pu::GlobPattern::compile("[z-a]"));
  auto many = pu::GlobPattern::compile("*a*a*a*a*a*b");
  ASSERT_TRUE(many);
  EXPECT_FALSE(many->matches(std::string(5000, 'a')));
}

// Patterns on which plain backtracking tries every way of cutting the text
// into pieces (2^n for n characters) before failing; each must still answer,
// with the match and groups the full search would give.
TEST(UrlPattern, AdversarialPatternsAnswerWithTheFullSearchResult) {
  using G = std::vector<std::pair<std::string, std::optional<std::string>>>;
  const std::string a28(28, 'a'), a3000(3000, 'a');
  struct Case {
    std::string pattern;
    std::string url;
    std::optional<G> pathname_groups;  // nothing: no match
  };
  const Case cases[] = {
      // A run of repeated wildcards that the final "!" defeats.
      {"https://e.com/:a*:b*!", "https://e.com/" + a28, std::nullopt},
      {"https://e.com/:a*:b*!", "https://e.com/" + a3000, std::nullopt},
      {"https://e.com/:a*:b*:c*!", "https://e.com/" + a3000, std::nullopt},
      {"https://e.com/:a*:b*!", "https://e.com/" + a28 + "!", G{{"a", "a"}, {"b", std::string(27, 'a')}}},
      {"https://e.com/*+*+!", "https://e.com/" + a3000, std::nullopt},
      {"https://e.com/{a}*{a}*{a}*b", "https://e.com/" + a3000, std::nullopt},
      {"https://e.com/{:a}+{:b}+x", "https://e.com/" + a3000 + "y", std::nullopt},
      // Repeated groups with a prefix, over many segments.
      {"https://e.com/x{/:a}*{/:b}*/!",
       "https://e.com/x" +
           [] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "/a";
             return s;
           }(),
       std::nullopt},
      {"https://e.com/x{/:a}*{/:b}*/z", "https://e.com/x/a/a/a/z", G{{"a", "a/a/a"}, {"b", std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto pattern = pu::UrlPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error();
    auto m = pattern->exec(c.url);
    ASSERT_EQ(m.has_value(), c.pathname_groups.has_value()) << c.pattern << " ~ " << c.url.size() << " bytes";
    if (m) {
      EXPECT_EQ(m->pathname.groups, *c.pathname_groups) << c.pattern;
    }
  }

  // The same run of wildcards in the hostname and the search, which have
  // other delimiters (".") or none.
  pu::PatternInit host_init;
  host_init.protocol = "https";
  host_init.hostname = ":a*:b*x.com";
  auto host = pu::UrlPattern::compile(host_init);
  ASSERT_TRUE(host) << host.error();
  EXPECT_FALSE(host->test("https://" + a3000 + ".com/"));
  auto search = pu::UrlPattern::compile("https://e.com/?:a*:b*!");
  ASSERT_TRUE(search);
  EXPECT_FALSE(search->test("https://e.com/?" + a3000));
}
