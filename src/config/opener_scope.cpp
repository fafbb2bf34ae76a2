#include "src/config/opener_scope.hpp"

namespace panelwright::config {

namespace {
constexpr std::string_view kOpenerSet = "opener";

std::string refusal(std::string_view url, const std::optional<std::string>& program) {
  std::string text = "Not allowed to open url ";
  text.append(url);
  if (program) text.append(" with ").append(*program);
  return text;
}
}  // namespace

std::expected<UrlScopeEntry, std::string> read_url_scope_entry(const ScopeValue& value) {
  if (!value.is_object()) return std::unexpected("opener scope entry is not a map: " + json::describe(value));
  auto url = value.find("url");
  if (url == value.end() || !url->is_string()) return std::unexpected(std::string("opener scope entry without a url"));
  auto pattern = LabelPattern::compile(url->get_ref<const std::string&>());
  if (!pattern) return std::unexpected(pattern.error());
  UrlScopeEntry entry{std::move(*pattern), std::nullopt};
  if (auto program = value.find("program"); program != value.end() && !program->is_null()) {
    if (!program->is_string()) return std::unexpected(std::string("opener scope entry with a program that is not a text"));
    entry.program = program->get<std::string>();
  }
  return entry;
}

std::optional<std::string> check_open_url(const PermissionAuthority& authority, std::string_view url,
                                          const std::optional<std::string>& program) {
  auto scope = authority.scope_for_set<UrlScopeEntry>(kOpenerSet, &read_url_scope_entry);
  if (!scope) return refusal(url, program);
  // A deny entry without a program denies the address whatever program is named.
  for (const UrlScopeEntry& e : (*scope)->deny)
    if (e.url.matches(url) && (!e.program || e.program == program)) return refusal(url, program);
  for (const UrlScopeEntry& e : (*scope)->allow)
    if (e.url.matches(url) && e.program == program) return std::nullopt;
  return refusal(url, program);
}

OpenUrlCheck make_open_url_check(std::shared_ptr<const PermissionAuthority> authority) {
  return [authority = std::move(authority)](std::string_view url, const std::optional<std::string>& program) {
    return check_open_url(*authority, url, program);
  };
}

}  // namespace panelwright::config
