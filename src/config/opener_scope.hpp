#pragma once
// The opener's URL scope: which addresses `open_url` may hand to the system's
// handler or to a named program. Entries come from the opener's global scope;
// each is a wildcard pattern over the whole URL text ("*" also matches "/") and
// an optional program. A matching deny entry refuses; otherwise an allow entry
// must match, and an entry that names no program matches only a call that names
// none. With the compiled-in scope that admits "mailto:", "tel:", "http://" and
// "https://" addresses opened by the system's handler, and nothing else.

#include "src/config/app_context.hpp"
#include "src/config/permission_authority.hpp"

#include <functional>
#include <memory>
#include <mutex>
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

// Whether `url` may be opened, with `program` when the call named one. A scope
// that does not read admits nothing. Any thread.
bool open_url_allowed(const PermissionAuthority& authority, std::string_view url,
                      const std::optional<std::string>& program);

// The authority behind the permission gate of `context`; null when the context
// carries another gate.
std::shared_ptr<const PermissionAuthority> permission_authority(const AppContext& context);

// The opener's URL check, handed to the plugin when it is registered, before
// the application context (and so the authority) exists: it asks the authority
// given to `bind` and admits nothing until then. Copies share the binding; any
// thread.
class OpenUrlScope {
 public:
  using Check = std::function<bool(std::string_view url, const std::optional<std::string>& program)>;
  Check check() const;
  void bind(std::shared_ptr<const PermissionAuthority> authority) const;

 private:
  struct Binding {
    mutable std::mutex mutex;
    std::shared_ptr<const PermissionAuthority> authority;
  };
  std::shared_ptr<Binding> binding_ = std::make_shared<Binding>();
};

}  // namespace panelwright::config
