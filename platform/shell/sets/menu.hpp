#pragma once
// Menus as resources: a tree of nodes that the page edits by id, shown as GTK
// menus wherever it is attached (a window's menu bar, a popup, a tray icon).
// Every attachment is rebuilt from the tree when the tree changes.

#include "platform/shell/sets/accelerator.hpp"
#include "platform/shell/sets/factories.hpp"
#include "platform/shell/sets/image.hpp"

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

// The menus on screen. The event "panelwright://menu" carries the id of a
// clicked item to the pages.
class MenuHub {
 public:
  explicit MenuHub(App& app);
  ~MenuHub();

  // A new GTK menu (or menu bar) built from `root`, kept up to date until it is
  // destroyed. Actions of predefined items apply to the window `window_label`.
  GtkWidget* build(const std::shared_ptr<MenuNode>& root, bool bar, std::string window_label,
                   GtkAccelGroup* accel_group);
  // Rebuilds everything that shows a menu.
  void changed();

 private:
  struct Attachment;
  struct Activation;
  void fill(GtkMenuShell* shell, const MenuNode& node, const Attachment& at);
  void activated(GtkMenuItem* item, const std::shared_ptr<MenuNode>& node, const std::string& window_label);
  void run_predefined(Predefined what, const std::string& window_label);
  static void on_destroy(GtkWidget* widget, gpointer self);

  App& app_;
  std::vector<std::unique_ptr<Attachment>> attachments_;
};

// The menu named by an argument: {rid} or [rid, kind] or a rid.
std::expected<std::shared_ptr<MenuNode>, std::string> menu_argument(const Shared& shared, const Args& args,
                                                                    std::string_view key, const json::Value& value);

inline constexpr std::string_view kMenuEvent = "panelwright://menu";

}  // namespace panelwright::shell::sets
