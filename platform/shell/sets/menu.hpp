#pragma once
// Menus as resources: a tree of nodes that the page edits by id, shown as GTK
// menus wherever it is attached (a window's menu bar, a popup, a tray icon).
// Every attachment is rebuilt from the tree when the tree changes.

#include "platform/shell/gobject_ptr.hpp"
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
// clicked item to the pages. GTK main thread only.
//
// The hub owns what it puts on GTK objects: the handlers on each menu it built
// and on its items, the accelerator group of each window with a menu bar, and
// its idle calls. Each ends with the object it is on or with the hub,
// whichever goes first, so no handler or idle call reaches a hub, menu or
// window that is gone. The menus themselves belong to GTK as any widget does:
// the caller places them (or destroys them); the hub never keeps one alive.
class MenuHub {
 public:
  explicit MenuHub(App& app);
  ~MenuHub();
  MenuHub(const MenuHub&) = delete;
  MenuHub& operator=(const MenuHub&) = delete;

  // A new GTK menu built from `root`, kept up to date until it is destroyed.
  // Actions of predefined items apply to the window `window_label`.
  GtkWidget* build_menu(const std::shared_ptr<MenuNode>& root, std::string window_label);
  // As build_menu, for a popup: once closed it destroys itself, after the
  // click it delivers is done.
  GtkWidget* build_popup(const std::shared_ptr<MenuNode>& root, std::string window_label);
  // A new menu bar for `window` built from `root`, for the caller to place in
  // it; the bar the window had is destroyed. The items' accelerators work in
  // `window`.
  GtkWidget* build_window_bar(GtkWindow* window, const std::shared_ptr<MenuNode>& root, std::string window_label);
  // Rebuilds everything that shows a menu.
  void changed();

 private:
  struct Attachment;
  struct Activation;
  struct WindowAccels;
  Attachment& attach(GtkWidget* shell, const std::shared_ptr<MenuNode>& root, std::string window_label);
  GtkAccelGroup* accel_group(GtkWindow* window);
  void fill(GtkMenuShell* shell, const MenuNode& node, Attachment& at);
  void activated(GtkMenuItem* item, const std::shared_ptr<MenuNode>& node, const std::string& window_label);
  void run_predefined(Predefined what, const std::string& window_label);
  static void on_activate(GtkMenuItem* item, gpointer activation);
  static void on_popup_closed(GtkMenuShell* shell, gpointer attachment);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static void on_window_destroy(GtkWidget* window, gpointer self);

  App& app_;
  std::vector<std::unique_ptr<Attachment>> attachments_;  // one per menu built and not yet destroyed
  std::vector<std::unique_ptr<WindowAccels>> windows_;    // one per window that had a menu bar
  IdleCall refresh_;                                      // changed(), after a check item's click
};

// The menu named by an argument: {rid} or [rid, kind] or a rid.
std::expected<std::shared_ptr<MenuNode>, std::string> menu_argument(const Shared& shared, const Args& args,
                                                                    std::string_view key, const json::Value& value);

inline constexpr std::string_view kMenuEvent = "panelwright://menu";

}  // namespace panelwright::shell::sets
