/*
 * Builds GTK menus, popups and window menu bars from a MenuNode tree and rebuilds them when it
 * changes. Each built shell gets an Attachment holding its signal connections and one Activation
 * per clickable item. fill walks the tree recursively to make the items, and changed clears,
 * destroys and refills every shell. A click goes from on_activate to activated, which either runs
 * a predefined window action or emits kMenuEvent with the node's id. Destroy handlers erase the
 * record of a shell or window once GTK destroys it.
 */
#include "platform/shell/sets/menu_hub.hpp"

#include "platform/shell/sets/factories.hpp"
#include "platform/shell/shell.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>

namespace panelwright::shell::sets {

Shared::Shared(App& a) : app(a), menus(std::make_unique<MenuHub>(a)) {}
// Defined here, where MenuHub is a complete type, as the unique_ptr's deleter needs.
Shared::~Shared() = default;

// User data of one item's activate handler: the weak node makes a click on an item whose node is
// gone do nothing, and `at` supplies the window label.
struct MenuHub::Activation {
  MenuHub* hub;
  const Attachment* at;
  std::weak_ptr<MenuNode> node;
  SignalConnection activate;  // on the item; the item lives as long as `at` holds this
};

// Kept behind a unique_ptr in attachments_, so its address stays fixed as the vector grows; the
// popup's deactivate handler and each Activation point at it.
struct MenuHub::Attachment {
  GtkWidget* shell = nullptr;  // owned by GTK; the attachment ends when it is destroyed
  std::weak_ptr<MenuNode> root;
  std::string window_label;
  GtkWindow* bar_of = nullptr;           // the window whose menu bar this is
  GtkAccelGroup* accel_group = nullptr;  // that window's, kept in `windows_`
  // One per item that answers a click, for the items shown now. Cleared before
  // the items are destroyed: the handlers go while their items are alive.
  std::vector<std::unique_ptr<Activation>> activations;
  IdleCall close;  // a popup's destruction, once it was closed
  SignalConnection deactivate;
  SignalConnection destroy;
};

struct MenuHub::WindowAccels {
  GtkWindow* window = nullptr;
  GPtr<GtkAccelGroup> group;  // added to the window, which holds a reference of its own
  SignalConnection destroy;
};

MenuHub::MenuHub(App& app) : app_(app) {}

MenuHub::~MenuHub() = default;

// Erasing the attachment drops its connections, the items' activate handlers among them, while
// those items can still be disconnected from.
void MenuHub::on_destroy(GtkWidget* widget, gpointer self) {
  // The widget's items are still alive: GTK destroys them after this handler.
  auto* hub = static_cast<MenuHub*>(self);
  std::erase_if(hub->attachments_, [widget](const auto& a) { return a->shell == widget; });
}

void MenuHub::on_window_destroy(GtkWidget* window, gpointer self) {
  auto* hub = static_cast<MenuHub*>(self);
  std::erase_if(hub->windows_, [window](const auto& w) { return GTK_WIDGET(w->window) == window; });
}

MenuHub::Attachment& MenuHub::attach(GtkWidget* shell, const std::shared_ptr<MenuNode>& root,
                                     std::string window_label) {
  auto at = std::make_unique<Attachment>();
  at->shell = shell;
  at->root = root;
  at->window_label = std::move(window_label);
  at->destroy = SignalConnection(shell, g_signal_connect(shell, "destroy", G_CALLBACK(&MenuHub::on_destroy), this));
  attachments_.push_back(std::move(at));
  // The reference stays valid after later attach calls, since growing the vector moves only the
  // pointers.
  return *attachments_.back();
}

GtkWidget* MenuHub::build_menu(const std::shared_ptr<MenuNode>& root, std::string window_label) {
  auto& at = attach(gtk_menu_new(), root, std::move(window_label));
  fill(GTK_MENU_SHELL(at.shell), *root, at);
  return at.shell;
}

GtkWidget* MenuHub::build_popup(const std::shared_ptr<MenuNode>& root, std::string window_label) {
  auto& at = attach(gtk_menu_new(), root, std::move(window_label));
  at.deactivate =
      SignalConnection(at.shell, g_signal_connect(at.shell, "deactivate", G_CALLBACK(&MenuHub::on_popup_closed), &at));
  fill(GTK_MENU_SHELL(at.shell), *root, at);
  return at.shell;
}

void MenuHub::on_popup_closed(GtkMenuShell*, gpointer attachment) {
  // A popup lives until it is closed; it goes once the click it delivers is done.
  auto* at = static_cast<Attachment*>(attachment);
  at->close.schedule([shell = at->shell] { gtk_widget_destroy(shell); });
}

GtkWidget* MenuHub::build_window_bar(GtkWindow* window, const std::shared_ptr<MenuNode>& root,
                                     std::string window_label) {
  auto old =
      std::find_if(attachments_.begin(), attachments_.end(), [window](const auto& a) { return a->bar_of == window; });
  // gtk_widget_destroy runs on_destroy at once, erasing that entry from attachments_, so `old` is
  // not used after this line.
  if (old != attachments_.end()) gtk_widget_destroy((*old)->shell);  // which ends its attachment
  // Taken before attach, so a window's group is made once and then shared by each bar built for
  // it.
  GtkAccelGroup* group = accel_group(window);
  auto& at = attach(gtk_menu_bar_new(), root, std::move(window_label));
  at.bar_of = window;
  at.accel_group = group;
  fill(GTK_MENU_SHELL(at.shell), *root, at);
  return at.shell;
}

// Linear search over windows_; a window gets a new entry only the first time it gets a bar.
GtkAccelGroup* MenuHub::accel_group(GtkWindow* window) {
  for (const auto& w : windows_)
    if (w->window == window) return w->group.get();
  auto w = std::make_unique<WindowAccels>();
  w->window = window;
  w->group.reset(gtk_accel_group_new());
  // The window takes its own reference, and `group` keeps the hub's until the window's destroy
  // handler erases this entry.
  gtk_window_add_accel_group(window, w->group.get());
  w->destroy =
      SignalConnection(window, g_signal_connect(window, "destroy", G_CALLBACK(&MenuHub::on_window_destroy), this));
  windows_.push_back(std::move(w));
  return windows_.back()->group.get();
}

void MenuHub::changed() {
  for (auto& at : attachments_) {
    at->activations.clear();
    // Destroying children changes the container, so the loop walks a copied list; destroying an
    // item also destroys its submenu.
    GList* children = gtk_container_get_children(GTK_CONTAINER(at->shell));
    for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
    // A tree that is gone leaves the shell empty, yet the attachment stays until GTK destroys the
    // shell.
    if (auto root = at->root.lock()) fill(GTK_MENU_SHELL(at->shell), *root, *at);
    gtk_widget_show_all(at->shell);
  }
}

// Submenus are filled with the same attachment, so every Activation of a menu, however deep, sits
// in at.activations and goes in one clear.
void MenuHub::fill(GtkMenuShell* shell, const MenuNode& node, Attachment& at) {
  for (const auto& child : node.children) {
    GtkWidget* item = nullptr;
    switch (child->kind) {
      case MenuKind::Check:
        item = gtk_check_menu_item_new_with_mnemonic(child->text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), child->checked);
        break;
      case MenuKind::Predefined:
        // A separator shows no text, so the node's text is ignored for it.
        item = child->predefined == Predefined::Separator ? gtk_separator_menu_item_new()
                                                          : gtk_menu_item_new_with_mnemonic(child->text.c_str());
        break;
      case MenuKind::Icon: {
        item = gtk_menu_item_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        if (child->icon) {
          GdkPixbuf* full = child->icon->pixbuf();
          // A scaled 16x16 copy; the code unrefs the pixbuf() result too, so it treats that result
          // as a reference it owns.
          GdkPixbuf* small = full ? gdk_pixbuf_scale_simple(full, 16, 16, GDK_INTERP_BILINEAR) : nullptr;
          if (small) gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(small));
          if (small) g_object_unref(small);
          if (full) g_object_unref(full);
        }
        GtkWidget* label = gtk_accel_label_new(child->text.c_str());
        gtk_label_set_use_underline(GTK_LABEL(label), TRUE);
        // Binding the label to the item lets it show accelerators added to the item itself.
        gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
        gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(item), box);
        break;
      }
      default:
        item = gtk_menu_item_new_with_mnemonic(child->text.c_str());
        break;
    }
    gtk_widget_set_sensitive(item, child->enabled);
    // Containers only open a submenu: they get no activate handler, and separators get none
    // either.
    if (child->is_container()) {
      GtkWidget* sub = gtk_menu_new();
      fill(GTK_MENU_SHELL(sub), *child, at);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    } else if (!(child->kind == MenuKind::Predefined && child->predefined == Predefined::Separator)) {
      if (child->accelerator) {
        // Only window bars have an accel group, so keys work only there; other menus just display
        // the accelerator through the label below.
        if (at.accel_group)
          gtk_widget_add_accelerator(item, "activate", at.accel_group, child->accelerator->key,
                                     child->accelerator->modifiers, GTK_ACCEL_VISIBLE);
        // An icon item's bin child is the box, not the label; its accel label is already bound to
        // the item above.
        GtkWidget* label = child->kind == MenuKind::Icon ? nullptr : gtk_bin_get_child(GTK_BIN(item));
        if (label && GTK_IS_ACCEL_LABEL(label))
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), child->accelerator->key, child->accelerator->modifiers);
      }
      // The Activation's address is stable inside its unique_ptr, so it can serve as the handler's
      // data.
      auto& activation = *at.activations.emplace_back(std::make_unique<Activation>(this, &at, child));
      activation.activate =
          SignalConnection(item, g_signal_connect(item, "activate", G_CALLBACK(&MenuHub::on_activate), &activation));
    }
    gtk_menu_shell_append(shell, item);
  }
}

void MenuHub::on_activate(GtkMenuItem* item, gpointer activation) {
  const auto* a = static_cast<const Activation*>(activation);
  // The node can be gone when its tree was replaced and the menu not yet rebuilt.
  auto node = a->node.lock();
  if (!node) return;
  const std::string window_label = a->at->window_label;  // what the click does may end the attachment
  a->hub->activated(item, node, window_label);
}

void MenuHub::activated(GtkMenuItem* item, const std::shared_ptr<MenuNode>& node, const std::string& window_label) {
  if (node->kind == MenuKind::Predefined) {
    run_predefined(node->predefined, window_label);
    return;
  }
  if (node->kind == MenuKind::Check) {
    // The node takes the state the item reports during this activation, so the tree follows the
    // click.
    node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    // Other places that show the item follow, once this activation is over.
    refresh_.schedule([this] { changed(); });
  }
  // Check and plain items both emit; the payload is the id as a quoted JSON string, and with no
  // sink the click only changes state.
  if (auto emit = app_.event_sink()) emit(std::string(kMenuEvent), json::quoted(node->id));
}

void MenuHub::run_predefined(Predefined what, const std::string& window_label) {
  Window* w = app_.window(window_label);
  // An unknown label falls back to the first window listed: with label "x" unknown and windows
  // ["main", "b"], actions apply to "main".
  if (!w && !app_.window_labels().empty()) w = app_.window(app_.window_labels().front());
  GtkWindow* gw = w ? w->gtk_window() : nullptr;
  WebKitWebView* view = w ? w->web_view() : nullptr;
  auto edit = [view](const char* command) {
    // With no window, or a window without a view, editing commands do nothing.
    if (view) webkit_web_view_execute_editing_command(view, command);
  };
  switch (what) {
    case Predefined::Separator:
      break;
    case Predefined::Copy:
      edit(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case Predefined::Cut:
      edit(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case Predefined::Paste:
      edit(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case Predefined::SelectAll:
      edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case Predefined::Undo:
      edit(WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case Predefined::Redo:
      edit(WEBKIT_EDITING_COMMAND_REDO);
      break;
    case Predefined::Minimize:
      if (gw) gtk_window_iconify(gw);
      break;
    case Predefined::Maximize:
      // Toggles: a maximized window is restored, any other is maximized.
      if (gw && gtk_window_is_maximized(gw))
        gtk_window_unmaximize(gw);
      else if (gw)
        gtk_window_maximize(gw);
      break;
    case Predefined::Fullscreen: {
      GdkWindow* gdk = gw ? gtk_widget_get_window(GTK_WIDGET(gw)) : nullptr;
      // A window with no GdkWindow yet is taken as not fullscreen and is made fullscreen.
      if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(gw);
      else if (gw)
        gtk_window_fullscreen(gw);
      break;
    }
    case Predefined::CloseWindow:
      if (w) w->close();
      break;
    case Predefined::Hide:
      if (gw) gtk_widget_hide(GTK_WIDGET(gw));
      break;
    case Predefined::Quit:
      // Closes every window the app lists; what closing leads to is up to each Window.
      for (const auto& label : app_.window_labels())
        if (auto* each = app_.window(label)) each->close();
      break;
    case Predefined::About:
      // The dialog is transient for gw, or has no parent when no window was found.
      gtk_show_about_dialog(gw, "program-name", app_.context().package.name.c_str(), "version",
                            app_.context().package.version.text().c_str(), nullptr);
      break;
  }
}

}  // namespace panelwright::shell::sets
