#pragma once
// The catalogue of every permission a capability can name: for each command set
// (the built-in "core" family and the plugin sets) one allow and one deny
// permission per command, the set's default group of permissions, and the scope
// entries a permission carries.
//
// The contents are constant tables compiled into the program; `build()` turns
// them into owned maps once, while the application context is created. After
// that the catalogue is read-only. Every map orders its keys by byte-wise
// comparison (std::string's ordering), the shorter key first on a common prefix.

#include "platform/json/json.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panelwright::config {

// A scope entry's value: null, boolean, number, text, list or key-ordered map.
using ScopeValue = json::Value;

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<ScopeValue>> allowed_scope;
  std::optional<std::vector<ScopeValue>> denied_scope;
  std::optional<std::vector<std::uint8_t>> platforms;
  std::optional<std::uint64_t> version;
};

// A named group of permission references (see `Reference`).
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct CommandSetManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> named_sets;
  std::optional<json::Value> scope_schema;
};

// A permission reference split into the command-set key and the identifier.
// "core:path:default" gives {"core:path", "default"}; a bare "allow-open" gives
// an empty key, meaning the set the reference was written in.
struct Reference {
  std::string key;
  std::string identifier;
  bool operator==(const Reference&) const = default;
};
Reference split_reference(std::string_view reference);

// The allow and deny identifiers of a command: "allow-"/"deny-" and the command
// with every "_" turned into "-" ("resolve_directory" -> "allow-resolve-directory").
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// The name a command set is invoked by: the key after "core:" for the built-in
// sets ("core:window" -> "window"), the key itself for plugin sets.
std::string_view set_name_of_key(std::string_view key);

// The name of the "core:app" command that answers the version of the platform
// layer the application runs on.
inline constexpr std::string_view kPlatformVersionCommand = "platform_version";

// One permission reached by resolving a reference, with the key of its set.
struct ResolvedPermission {
  std::string set_key;
  const Permission* permission = nullptr;
};

class PermissionCatalogue {
 public:
  // Assembles the catalogue from the compiled-in tables. Copies texts only.
  static PermissionCatalogue build();

  using SetMap = std::map<std::string, CommandSetManifest, std::less<>>;
  const SetMap& sets() const { return sets_; }

  // The command set under `key`, or null ("core:window", "shell"; not a name of
  // the program's own commands, which have no manifest).
  const CommandSetManifest* find_set(std::string_view key) const;

  // The permission that `reference` names, written inside the set `context_key`
  // (used when the reference is bare). Null when there is none.
  const Permission* find_permission(std::string_view reference, std::string_view context_key = {}) const;

  // The permission group that `reference` names: "default" names a set's
  // `default_set`, any other identifier one of its `named_sets`. Null when none.
  const PermissionSet* find_permission_set(std::string_view reference, std::string_view context_key = {}) const;

  // Follows `reference` down to permissions: a permission gives itself, a group
  // each of its members in stored order (recursively). Fails with a message
  // naming the reference when something it names does not exist, or when groups
  // refer to each other in a cycle.
  std::expected<std::vector<ResolvedPermission>, std::string> resolve(std::string_view reference,
                                                                      std::string_view context_key = {}) const;

 private:
  std::expected<void, std::string> resolve_into(std::string_view reference, std::string_view context_key,
                                                std::vector<ResolvedPermission>& out,
                                                std::vector<std::string>& path) const;
  SetMap sets_;
};

}  // namespace panelwright::config
