/*
 * Parses semantic-version text into a SemVer and formats one back into text. parse_semver works
 * from the right: it cuts off the build part at the first '+', then the pre-release part at the
 * first '-' of what is left, and checks each with check_identifiers. It then reads the three
 * dot-separated numbers. SemVer::text joins the fields again and leaves out an empty pre-release
 * or build part.
 */
#include "platform/shell/config.hpp"

namespace panelwright::shell {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros
// when `numeric_rule` holds (pre-release), any otherwise (build).
std::optional<std::string> check_identifiers(std::string_view part, bool numeric_rule, std::string_view what) {
  std::size_t start = 0;
  while (true) {
    auto dot = part.find('.', start);
    auto id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty segment fails, so "1.0.0-" (an empty pre-release) and "alpha..1" are both rejected.
    if (id.empty()) return "empty identifier segment in " + std::string(what);
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return "unexpected character '" + std::string(1, c) + "' in " + std::string(what);
    }
    // The rule applies only to all-digit identifiers: "rc.01" fails, while "0a" and a lone "0"
    // pass.
    if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0')
      return "invalid leading zero in " + std::string(what) + " identifier";
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string, expected a semver version");
  SemVer v;
  std::string_view rest = text;
  // The build part is removed before looking for '-', so hyphens in "1.0.0+build-7" stay in the
  // build part. Only the first '-' splits, so "1.0.0-rc-1" has the pre-release "rc-1".
  auto plus = rest.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (auto e = check_identifiers(v.build, false, "build metadata")) return std::unexpected(*e);
  }
  auto dash = rest.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (auto e = check_identifiers(v.pre, true, "pre-release version")) return std::unexpected(*e);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    auto part = i < 2 ? rest.substr(0, dot) : rest;
    // A missing dot is reported against the next field: "1.2" fails while reading minor (i = 1),
    // with the message naming patch.
    if (i < 2 && dot == std::string_view::npos)
      return std::unexpected("unexpected end of input while parsing " + std::string(names[i + 1]) + " version number");
    if (!is_digits(part))
      return std::unexpected("unexpected character in " + std::string(names[i]) + " version number");
    if (part.size() > 1 && part[0] == '0')
      return std::unexpected("invalid leading zero in " + std::string(names[i]) + " version number");
    std::uint64_t n = 0;
    for (char c : part) {
      // This guards n * 10 + d <= UINT64_MAX by checking n <= (UINT64_MAX - d) / 10 first, so the
      // multiplication never wraps.
      if (n > (UINT64_MAX - (c - '0')) / 10)
        return std::unexpected("value of " + std::string(names[i]) + " version number is too large");
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *fields[i] = n;
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return v;
}

}  // namespace panelwright::shell
