#pragma once
// The menus on screen: GTK menus built from a menu tree wherever it is
// attached (a window's menu bar, a popup, a tray icon), each rebuilt from the
// tree when the tree changes, and what a click on one of their items does.

#include "platform/shell/gobject_ptr.hpp"
#include "platform/shell/sets/menu_node.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace panelwright::shell {
class App;
}

namespace panelwright::shell::sets {

// The event that carries the id of a clicked item to the pages.
inline constexpr std::string_view kMenuEvent = "panelwright://menu";

// A click on an item emits kMenuEvent with the item's id; a predefined item
// acts on its window instead. GTK main thread only: every member is called
// there, where the hub's handlers and idle calls run too.
//
// The hub owns what it puts on GTK objects: the handlers on each menu it built
// and on its items, the accelerator group of each window with a menu bar, and
// its idle calls. Each ends with the object it is on or with the hub,
// whichever goes first, so no handler or idle call reaches a hub, menu or
// window that is gone. The menus themselves belong to GTK as any widget does:
// the caller places them (or destroys them); the hub never keeps one alive,
// nor a menu tree: a menu whose tree is gone is left empty when it is rebuilt.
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

}  // namespace panelwright::shell::sets
