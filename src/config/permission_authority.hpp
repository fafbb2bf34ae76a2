#pragma once
// The run-time holder of the permission data: the catalogue and the resolved
// table, joined once at start-up and never changed afterwards, plus two caches of
// scope entries already read into a plugin's own entry type.
//
// Every member function takes the authority's one lock, so the authority may be
// used from any thread: the gate asks it on the GTK main thread for every page
// call, a plugin reads its scope on the thread its command runs on. The lock is
// held only for the look-up itself, never while a caller's code runs, except the
// entry reader handed to a scope read on its first use.

#include "src/config/permission_catalogue.hpp"
#include "src/config/permission_table.hpp"

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace panelwright::config {

// A scope read into a plugin's entry type.
template <class Entry>
struct ScopeEntries {
  std::vector<Entry> allow;
  std::vector<Entry> deny;
};

// Reads one scope value into a plugin's entry type, or gives why it cannot.
template <class Entry>
using ScopeReader = std::expected<Entry, std::string> (*)(const ScopeValue&);

class PermissionAuthority {
 public:
  PermissionAuthority(PermissionCatalogue catalogue, PermissionTable table);
  PermissionAuthority(const PermissionAuthority&) = delete;
  PermissionAuthority& operator=(const PermissionAuthority&) = delete;

  // The program's permission data: the catalogue and `main_capability` for
  // `designer_url` resolved through it. Fails when `designer_url` is not a
  // URL, or a reference or pattern of the capability is invalid.
  static std::expected<std::shared_ptr<PermissionAuthority>, std::string> build(std::string_view designer_url);

  // The grants of `command` (the name as the page sent it, compared byte-wise)
  // that admit the calling window, web view and origin: copies, in stored order,
  // sharing the compiled patterns. Nothing when the command has no key, a denial
  // matches the caller, or no grant matches.
  std::optional<std::vector<CommandGrant>> find_grants(std::string_view command, std::string_view window_label,
                                                       std::string_view webview_label,
                                                       const CallerOrigin& caller) const;

  // Whether the window and origin may call the program's own commands.
  bool admits_own_command(std::string_view window_label, std::string_view webview_label,
                          const CallerOrigin& caller) const;

  // The global scope of the set `set_name` ("opener") read with `read`; an
  // empty scope when the set has none. The first read of a set by an entry type
  // fills the cache; later reads share it. Fails, and caches nothing, when an
  // entry does not read.
  template <class Entry>
  std::expected<std::shared_ptr<const ScopeEntries<Entry>>, std::string> scope_for_set(std::string_view set_name,
                                                                                       ScopeReader<Entry> read) const {
    std::lock_guard lock(mutex_);
    auto cache_key = std::make_pair(std::string(set_name), std::type_index(typeid(Entry)));
    if (auto it = global_cache_.find(cache_key); it != global_cache_.end())
      return std::static_pointer_cast<const ScopeEntries<Entry>>(it->second);
    auto scope = table_.global_scopes.find(set_name);
    auto entries = scope == table_.global_scopes.end() ? read_scope<Entry>(ScopeLists{}, read)
                                                       : read_scope<Entry>(scope->second, read);
    if (!entries) return std::unexpected(entries.error());
    global_cache_.emplace(std::move(cache_key), *entries);
    return std::shared_ptr<const ScopeEntries<Entry>>(*entries);
  }

  // The command scopes of `grants` (those kept for the running call) read with
  // `read`, the entries of all grants that carry a scope key joined in grant
  // order. Each scope key is read once per entry type and cached.
  template <class Entry>
  std::expected<ScopeEntries<Entry>, std::string> command_scope(const std::vector<CommandGrant>& grants,
                                                                ScopeReader<Entry> read) const {
    std::lock_guard lock(mutex_);
    ScopeEntries<Entry> joined;
    for (const CommandGrant& grant : grants) {
      if (!grant.scope_key) continue;
      auto scope = table_.command_scopes.find(*grant.scope_key);
      if (scope == table_.command_scopes.end()) continue;
      auto cache_key = std::make_pair(*grant.scope_key, std::type_index(typeid(Entry)));
      std::shared_ptr<const ScopeEntries<Entry>> entries;
      if (auto it = command_cache_.find(cache_key); it != command_cache_.end()) {
        entries = std::static_pointer_cast<const ScopeEntries<Entry>>(it->second);
      } else {
        auto read_entries = read_scope<Entry>(scope->second, read);
        if (!read_entries) return std::unexpected(read_entries.error());
        entries = *read_entries;
        command_cache_.emplace(cache_key, entries);
      }
      joined.allow.insert(joined.allow.end(), entries->allow.begin(), entries->allow.end());
      joined.deny.insert(joined.deny.end(), entries->deny.begin(), entries->deny.end());
    }
    return joined;
  }

  // Read-only views, for tests and diagnostics.
  const PermissionCatalogue& catalogue() const { return catalogue_; }
  const PermissionTable& table() const { return table_; }

 private:
  template <class Entry>
  static std::expected<std::shared_ptr<ScopeEntries<Entry>>, std::string> read_scope(const ScopeLists& lists,
                                                                                     ScopeReader<Entry> read) {
    auto entries = std::make_shared<ScopeEntries<Entry>>();
    for (const ScopeValue& v : lists.allow) {
      auto e = read(v);
      if (!e) return std::unexpected(e.error());
      entries->allow.push_back(std::move(*e));
    }
    for (const ScopeValue& v : lists.deny) {
      auto e = read(v);
      if (!e) return std::unexpected(e.error());
      entries->deny.push_back(std::move(*e));
    }
    return entries;
  }

  PermissionCatalogue catalogue_;
  PermissionTable table_;
  mutable std::mutex mutex_;
  mutable std::map<std::pair<std::string, std::type_index>, std::shared_ptr<const void>> global_cache_;
  mutable std::map<std::pair<std::uint64_t, std::type_index>, std::shared_ptr<const void>> command_cache_;
};

}  // namespace panelwright::config
