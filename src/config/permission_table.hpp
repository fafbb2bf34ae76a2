#pragma once
// The program's capability and its resolved form, the permission table.
//
// `Capability` names the window that may call, the origins it may call from and
// the permissions it holds. `resolve_capability` follows those permissions
// through the catalogue down to single commands and builds `PermissionTable`:
// for every allowed plugin command key ("plugin:SET|COMMAND") the ways it may be
// called (`CommandGrant`), plus the scope entries plugins read while they run.
// Every label and URL pattern is compiled there, once; nothing is compiled while
// a call is judged.

#include "platform/url/glob.hpp"
#include "platform/url/url.hpp"
#include "platform/url/url_pattern.hpp"
#include "src/config/permission_catalogue.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panelwright::config {

// The HTTPS origin on the local machine at port 8080, where the designer is
// served while it is developed.
inline constexpr std::string_view kLocalDesignerUrl = "https://localhost:8080/";

// The longest page address the gate reads, in bytes. Reading an address takes
// time with its length (a path of ten million "/" is ten million segments),
// and the gate runs on the main thread for every call; no real page has a
// longer address, so a longer one matches no remote rule and the call is
// refused like any other call from an unknown origin.
inline constexpr std::size_t kMaxCallerUrlLength = 64 * 1024;

// Who made a call: the application's own content, or a remote page with its
// full current URL. The URL is parsed once here, so every remote rule tests the
// same parsed record; a URL that does not parse, or is longer than
// kMaxCallerUrlLength, matches no remote rule.
struct CallerOrigin {
  bool local = false;
  std::string url;                 // empty for a local caller or an overlong address
  std::optional<url::Url> parsed;  // absent when local or when `url` does not parse
  static CallerOrigin local_content() { return {true, {}, std::nullopt}; }
  static CallerOrigin remote(std::string_view full_url);
};

// A shell-style wildcard pattern ("*", "?", "[...]") matched against a whole
// window or web-view label, case-sensitively. Copies share the compiled form.
class LabelPattern {
 public:
  // Fails with the wildcard parser's message when `text` does not compile.
  static std::expected<LabelPattern, std::string> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::shared_ptr<const url::GlobPattern> compiled_;
};

// The origin part of a grant: the local content, or a remote URL pattern.
// A remote rule reads its text as a URL pattern constructor string; an empty or
// absent search or hash becomes "*", and an absent or empty pathname or one that
// is exactly "/" becomes "*", so the rule admits every path, query and fragment
// under its scheme, host and port. Copies share the compiled pattern.
class OriginRule {
 public:
  static OriginRule local();
  // Fails with the pattern parser's message when `text` does not compile.
  static std::expected<OriginRule, std::string> remote(std::string_view text);

  bool is_local() const { return !compiled_.has_value(); }
  // Empty for the local rule.
  const std::string& pattern_text() const { return text_; }
  // A local caller matches only the local rule; a remote caller only a remote
  // rule whose pattern accepts its full URL (a URL that fails to parse, or any
  // other error while testing, is no match).
  bool matches(const CallerOrigin& caller) const;

 private:
  std::string text_;
  std::optional<url::UrlPattern> compiled_;  // absent for the local rule
};

// One way in which a command may be called.
struct CommandGrant {
  std::optional<std::uint64_t> scope_key;
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> webview_patterns;
  OriginRule origin = OriginRule::local();

  // The origin matches, and a web-view pattern matches the web view's label or,
  // failing that, a window pattern matches the window's label.
  bool matches(std::string_view window_label, std::string_view webview_label, const CallerOrigin& caller) const;
};

// A scope's entries, as the catalogue holds them; their meaning is the plugin's.
struct ScopeLists {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct PermissionTable {
  GrantMap allowed;  // command key -> non-empty grants, in the order granted
  GrantMap denied;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists, std::less<>> global_scopes;  // by set name ("opener")
  // The window and origin rules under which the program's own commands (which
  // have no key in the table) may be called: one grant per origin of the
  // capability.
  std::vector<CommandGrant> own_commands;
};

struct Capability {
  std::vector<std::string> windows;      // window-label patterns
  std::vector<std::string> webviews;     // web-view-label patterns
  bool local = false;                    // the local content may call
  std::vector<std::string> remote_urls;  // URL-pattern texts, in order
  std::vector<std::string> permissions;  // permission references
};

// The origin pattern text for the page at `address`, taken literally: the
// address as the URL parser reads it, with every character that is pattern
// syntax escaped (url::literal_constructor_string). As an origin rule it
// admits the address's scheme, host and port with any query and fragment,
// and any path when the address's path is the root "/", else that path
// exactly. Fails when the address is not a URL.
std::expected<std::string, std::string> literal_origin_text(std::string_view address);

// The program's one capability: the window "main", the local content, the
// local development origin and `designer_url` (taken literally); the default
// permissions of "core", "mqtt", "opener" and "shell", and the shell's open
// permission again. Fails when `designer_url` is not a URL.
std::expected<Capability, std::string> main_capability(std::string_view designer_url);

// Resolves `capability` through `catalogue`. Each allowed command gets one grant
// per origin (the local content first, then the remote texts in order), each
// with freshly compiled label and URL patterns; a command granted twice holds
// its grants twice. Denied commands go to `denied` the same way. Scope entries
// of a resolved permission go to the global scope of its set. Fails with the
// message of a reference that names nothing or a pattern that does not compile.
std::expected<PermissionTable, std::string> resolve_capability(const Capability& capability,
                                                               const PermissionCatalogue& catalogue);

// The command key of a command of the set under `set_key`:
// ("core:window", "title") -> "plugin:window|title".
std::string command_key(std::string_view set_key, std::string_view command);

}  // namespace panelwright::config
