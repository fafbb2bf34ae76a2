#pragma once
// What the catalogue says of one command set, read through its public maps.

#include "src/config/permission_catalogue.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace panelwright::config::test_support {

// Every command of the set under `key` (the commands of its allow
// permissions), in byte order; empty when there is no such set.
inline std::vector<std::string> commands_of(const PermissionCatalogue& catalogue, std::string_view key) {
  std::vector<std::string> out;
  if (const CommandSetManifest* set = catalogue.find_set(key))
    for (const auto& [id, permission] : set->permissions)
      out.insert(out.end(), permission.allowed_commands.begin(), permission.allowed_commands.end());
  std::ranges::sort(out);
  return out;
}

}  // namespace panelwright::config::test_support
