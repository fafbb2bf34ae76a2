#pragma once
// The opener's URL scope: which addresses `open_url` may hand to the system's
// handler or to a named program. Entries come from the opener's global scope;
// each is a wildcard pattern over the whole URL text ("*" also matches "/") and
// an optional program. A matching deny entry refuses; otherwise an allow entry
// must match, and an entry that names no program matches only a call that names
// none.

#include "src/config/permission_authority.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace panelwright::config {

struct UrlScopeEntry {
  LabelPattern url;
  std::optional<std::string> program;
};

// Reads {"url": PATTERN} or {"url": PATTERN, "program": NAME}.
std::expected<UrlScopeEntry, std::string> read_url_scope_entry(const ScopeValue& value);

// Nothing when `url` may be opened (with `program`, when one is named);
// otherwise the refusal "Not allowed to open url URL" (+ " with PROGRAM").
std::optional<std::string> check_open_url(const PermissionAuthority& authority, std::string_view url,
                                          const std::optional<std::string>& program);

// The check as a callback the opener plugin can be handed. Thread-safe.
using OpenUrlCheck =
    std::function<std::optional<std::string>(std::string_view url, const std::optional<std::string>& program)>;
OpenUrlCheck make_open_url_check(std::shared_ptr<const PermissionAuthority> authority);

}  // namespace panelwright::config
