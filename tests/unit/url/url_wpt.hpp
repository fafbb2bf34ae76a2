#pragma once
// Runs the URL parser over the web-platform-tests URL data; shared by the
// conformance test and the benchmark.

#include "platform/json/json.hpp"
#include "platform/url/url.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace panelwright::url::wpt {

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct UrlRunResult {
  int total = 0, passed = 0;
  int plain_total = 0, plain_passed = 0;  // cases without non-ASCII input
  std::string failures;                   // one line per failed case
};

// Cases whose hosts may need the full Unicode IDNA mapping (non-ASCII input).
inline bool needs_idna(std::string_view input) {
  for (char c : input)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

inline UrlRunResult run_url_cases(const json::Value& data) {
  UrlRunResult r;
  std::ostringstream failures;
  for (const auto& c : data) {
    if (!c.is_object()) continue;
    const std::string input = c.at("input").get<std::string>();
    std::optional<Url> base;
    bool ok = true;
    std::string why;
    if (!c.at("base").is_null()) {
      auto b = parse(c.at("base").get<std::string>());
      if (!b) {
        ok = false;
        why = "base failed: " + b.error();
      } else {
        base = *b;
      }
    }
    if (ok) {
      auto u = parse(input, base ? &*base : nullptr);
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
    ++r.total;
    r.passed += ok;
    if (!needs_idna(input)) {
      ++r.plain_total;
      r.plain_passed += ok;
    }
    if (!ok) failures << "  " << json::quoted(input) << ": " << why << "\n";
  }
  r.failures = failures.str();
  return r;
}

}  // namespace panelwright::url::wpt
