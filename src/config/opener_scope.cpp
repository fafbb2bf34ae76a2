/*
 * Applies the opener's URL scope. read_url_scope_entry turns each scope value into a compiled
 * pattern and an optional program. open_url_allowed reads the opener set's global scope through
 * the authority's cache and checks deny entries before allow entries. OpenUrlScope hands out a
 * check that asks whichever authority bind last stored and refuses every address until then.
 */
#include "src/config/opener_scope.hpp"

#include "src/config/permission_gate.hpp"

namespace panelwright::config {

namespace {
constexpr std::string_view kOpenerSet = "opener";

bool entry_matches(const UrlScopeEntry& entry, std::string_view url, const std::optional<std::string>& program) {
  return entry.url.matches(url) && entry.program == program;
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
    if (!program->is_string())
      return std::unexpected(std::string("opener scope entry with a program that is not a text"));
    entry.program = program->get<std::string>();
  }
  return entry;
}

bool open_url_allowed(const PermissionAuthority& authority, std::string_view url,
                      const std::optional<std::string>& program) {
  // If any entry of the scope fails to read, the whole scope is an error and every address is
  // refused.
  auto scope = authority.scope_for_set<UrlScopeEntry>(kOpenerSet, &read_url_scope_entry);
  if (!scope) return false;
  for (const UrlScopeEntry& e : (*scope)->deny) {
    // A deny entry that names no program denies the address whatever program.
    if (e.url.matches(url) && (!e.program || e.program == program)) return false;
  }
  for (const UrlScopeEntry& e : (*scope)->allow)
    if (entry_matches(e, url, program)) return true;
  return false;
}

std::shared_ptr<const PermissionAuthority> permission_authority(const AppContext& context) {
  const auto* gate = dynamic_cast<const PermissionGate*>(context.authority.get());
  return gate ? gate->authority() : nullptr;
}

OpenUrlScope::Check OpenUrlScope::check() const {
  // The lambda captures the shared Binding, so every copy of the check sees a later bind.
  return [binding = binding_](std::string_view url, const std::optional<std::string>& program) {
    std::shared_ptr<const PermissionAuthority> authority;
    {
      std::lock_guard lock(binding->mutex);
      authority = binding->authority;
    }
    return authority && open_url_allowed(*authority, url, program);
  };
}

void OpenUrlScope::bind(std::shared_ptr<const PermissionAuthority> authority) const {
  std::lock_guard lock(binding_->mutex);
  binding_->authority = std::move(authority);
}

}  // namespace panelwright::config
