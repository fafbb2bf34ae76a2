/*
 * Maps menu kinds to and from their names through one shared table, and gives each menu node a
 * recursive containment test and a small JSON handle for the page.
 */
#include "platform/shell/sets/menu_node.hpp"

#include <algorithm>

namespace panelwright::shell::sets {

namespace {

struct KindName {
  MenuKind kind;
  std::string_view name;
};
// The one table both lookups scan: a kind left out of it is named "MenuItem", and its name is
// never parsed back.
constexpr KindName kKinds[] = {{MenuKind::Menu, "Menu"},         {MenuKind::Submenu, "Submenu"},
                               {MenuKind::MenuItem, "MenuItem"}, {MenuKind::Check, "Check"},
                               {MenuKind::Icon, "Icon"},         {MenuKind::Predefined, "Predefined"}};

}  // namespace

std::string_view kind_name(MenuKind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k.name;
  // Fallback for a kind that has no row in the table.
  return "MenuItem";
}

std::optional<MenuKind> kind_from_name(std::string_view name) {
  // Matching is exact and case-sensitive; any other name gives nullopt.
  for (const auto& k : kKinds)
    if (k.name == name) return k.kind;
  return std::nullopt;
}

bool MenuNode::contains(const MenuNode* other) const {
  if (this == other) return true;
  // Walks the subtree depth first and stops at the first child whose subtree holds `other`; a null
  // `other` never matches, because `this` is never null.
  return std::any_of(children.begin(), children.end(), [&](const auto& c) { return c->contains(other); });
}

// Carries the kind's text name from `kind_name`, not the enum's number.
json::Value MenuNode::handle() const { return json::Value{{"rid", rid}, {"id", id}, {"kind", kind_name(kind)}}; }

}  // namespace panelwright::shell::sets
