#pragma once
// Menus as resources: a tree of nodes that the page edits by id, the one
// source that every place showing a menu is built from.

#include "platform/shell/sets/accelerator.hpp"
#include "platform/shell/sets/image.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panelwright::shell::sets {

enum class MenuKind { Menu, Submenu, MenuItem, Check, Icon, Predefined };

std::string_view kind_name(MenuKind kind);
std::optional<MenuKind> kind_from_name(std::string_view name);

enum class Predefined {
  Separator,
  Copy,
  Cut,
  Paste,
  SelectAll,
  Undo,
  Redo,
  Minimize,
  Maximize,
  Fullscreen,
  CloseWindow,
  Hide,
  Quit,
  About
};

class MenuNode final : public Resource {
 public:
  MenuKind kind = MenuKind::MenuItem;
  std::uint32_t rid = 0;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<Accelerator> accelerator;
  std::shared_ptr<ImageResource> icon;
  Predefined predefined = Predefined::Separator;
  std::vector<std::shared_ptr<MenuNode>> children;

  bool is_container() const { return kind == MenuKind::Menu || kind == MenuKind::Submenu; }
  // Whether `other` is this node or one of its descendants.
  bool contains(const MenuNode* other) const;
  json::Value handle() const;  // {rid, id, kind}
};

}  // namespace panelwright::shell::sets
