// The menu set's commands and their arguments: menus and items as resources,
// their texts and states, accelerators and icons, popups and window menu bars.

#include "platform/shell/sets/menu.hpp"

#include "platform/shell/sets/menu_hub.hpp"
#include "platform/shell/shell.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <limits>
#include <variant>

namespace panelwright::shell::sets {

namespace {

// Pairs each predefined item with the name the page sends and the default text a new item gets;
// the separator's text is empty.
struct PredefinedName {
  Predefined item;
  std::string_view name;
  std::string_view text;
};
constexpr PredefinedName kPredefined[] = {
    {Predefined::Separator, "Separator", ""},
    {Predefined::Copy, "Copy", "Copy"},
    {Predefined::Cut, "Cut", "Cut"},
    {Predefined::Paste, "Paste", "Paste"},
    {Predefined::SelectAll, "SelectAll", "Select All"},
    {Predefined::Undo, "Undo", "Undo"},
    {Predefined::Redo, "Redo", "Redo"},
    {Predefined::Minimize, "Minimize", "Minimize"},
    {Predefined::Maximize, "Maximize", "Maximize"},
    {Predefined::Fullscreen, "Fullscreen", "Toggle Full Screen"},
    {Predefined::CloseWindow, "CloseWindow", "Close Window"},
    {Predefined::Hide, "Hide", "Hide"},
    {Predefined::Quit, "Quit", "Quit"},
    {Predefined::About, "About", "About"},
};
// Predefined items of another desktop's application menu.
constexpr std::string_view kForeignPredefined[] = {"Services", "HideOthers", "ShowAll", "BringAllToFront"};

}  // namespace

// Accepts a handle in three shapes, {rid, kind}, [rid, kind] or a bare id, and reads only the id,
// so {"rid": 5, "kind": "Check"} and [5] both name id 5. An empty array, or an object without rid,
// is read as itself and fails the number check.
std::expected<std::shared_ptr<MenuNode>, std::string> menu_argument(const Shared& shared, const Args& args,
                                                                    std::string_view key, const json::Value& value) {
  const json::Value* rid_value = &value;
  if (value.is_object() && value.contains("rid"))
    rid_value = &value["rid"];
  else if (value.is_array() && !value.empty())
    rid_value = &value[0];
  auto rid = json::as_unsigned(*rid_value);
  if (!rid || *rid > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(args.type_error(key, value, "a menu or menu item ({rid, kind})"));
  // A live id that is not a menu node fails the downcast and gets the same error as an unknown id.
  auto node = shared.resources.get_as<MenuNode>(static_cast<std::uint32_t>(*rid));
  if (!node) return std::unexpected(invalid_resource(static_cast<std::uint32_t>(*rid)) + " or not a menu item");
  return node;
}

namespace {

// Holds the shared state the menu commands work on. Each command is a member, and the table that
// commands() builds binds every member to this object.
class MenuSet {
 public:
  explicit MenuSet(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Creates a node of `kind` from its options, and the nodes of its "items".
  std::expected<std::shared_ptr<MenuNode>, std::string> create(const Args& a, MenuKind kind,
                                                               const json::Value& options) {
    // Absent options arrive as a default value, so null is allowed and every field then keeps its
    // default.
    if (!options.is_object() && !options.is_null())
      return std::unexpected(a.type_error("options", options, "a map of menu item options"));
    auto node = std::make_shared<MenuNode>();
    node->kind = kind;
    // A key set to JSON null counts as absent, as it does in Args::find.
    auto get = [&](const char* k) -> const json::Value* {
      if (!options.is_object()) return nullptr;
      auto it = options.find(k);
      return it == options.end() || it->is_null() ? nullptr : &*it;
    };
    if (kind == MenuKind::Predefined) {
      // The item name comes from a string or from the only key of a one-key object, so "Copy" and
      // {"Copy": ...} both select Copy.
      const auto* item = get("item");
      std::string name;
      if (item && item->is_string())
        name = item->get<std::string>();
      else if (item && item->is_object() && item->size() == 1)
        name = item->begin().key();
      else
        return std::unexpected(a.error("options", "a predefined item needs \"item\", e.g. \"Copy\""));
      auto found =
          std::find_if(std::begin(kPredefined), std::end(kPredefined), [&](const auto& p) { return p.name == name; });
      if (found == std::end(kPredefined)) {
        // Names of items that exist only on another desktop get the not-on-this-desktop error
        // instead of the unknown-item one.
        if (std::find(std::begin(kForeignPredefined), std::end(kForeignPredefined), name) !=
            std::end(kForeignPredefined))
          return std::unexpected(not_on_this_desktop("the predefined menu item " + name));
        return std::unexpected(a.error("options", "unknown predefined menu item " + json::quoted(name)));
      }
      node->predefined = found->item;
      // This default text is set before the options are read, so a "text" option replaces it.
      node->text = std::string(found->text);
    }
    if (const auto* v = get("id")) {
      if (!v->is_string()) return std::unexpected(a.type_error("options", *v, "a string id"));
      node->id = v->get<std::string>();
    }
    if (const auto* v = get("text")) {
      if (!v->is_string()) return std::unexpected(a.type_error("options", *v, "a string text"));
      node->text = v->get<std::string>();
    }
    if (const auto* v = get("enabled")) {
      if (!v->is_boolean()) return std::unexpected(a.type_error("options", *v, "a boolean for enabled"));
      node->enabled = v->get<bool>();
    }
    if (const auto* v = get("checked")) {
      if (!v->is_boolean()) return std::unexpected(a.type_error("options", *v, "a boolean for checked"));
      node->checked = v->get<bool>();
    }
    if (const auto* v = get("accelerator")) {
      if (!v->is_string()) return std::unexpected(a.type_error("options", *v, "a string accelerator"));
      auto acc = parse_accelerator(v->get<std::string>());
      if (!acc) return std::unexpected(acc.error());
      node->accelerator = *acc;
    }
    // An icon given to any kind other than Icon is ignored without an error.
    if (const auto* v = get("icon"); v && kind == MenuKind::Icon) {
      auto icon = image_argument(*shared_, a, "options", *v);
      if (!icon) return std::unexpected(icon.error());
      node->icon = *icon;
    }
    std::vector<std::shared_ptr<MenuNode>> children;
    // Items are read only for containers; on any other kind "items" is ignored. New children are
    // made and registered before this node, so a new child's rid is lower than its parent's.
    if (const auto* v = get("items"); v && node->is_container()) {
      auto items = items_of(a, *v, node.get());
      if (!items) return std::unexpected(items.error());
      children = std::move(*items);
    }
    node->children = std::move(children);
    // The node itself is registered only after every option has passed, so a node that fails is
    // never added to the table.
    node->rid = shared_->resources.add(node);
    // Without an explicit id, the node's id is its rid as text, for example "7".
    if (node->id.empty()) node->id = std::to_string(node->rid);
    return node;
  }

  // The first matching rule wins: a string "kind", then "items", "item", "checked", "icon", and
  // otherwise a plain item. Example: {"text": "Bold", "checked": true} is a Check, and adding
  // "items" makes it a Submenu. An unknown kind name gives no value, and a "kind" that is not a
  // string is skipped.
  static std::optional<MenuKind> inferred_kind(const json::Value& options) {
    if (options.contains("kind") && options["kind"].is_string())
      return kind_from_name(options["kind"].get<std::string>());
    if (options.contains("items")) return MenuKind::Submenu;
    if (options.contains("item")) return MenuKind::Predefined;
    if (options.contains("checked")) return MenuKind::Check;
    if (options.contains("icon")) return MenuKind::Icon;
    return MenuKind::MenuItem;
  }

  // An "items" argument: one item or a list; each an existing item ({rid,
  // kind} or [rid, kind]) or the options of a new one.
  std::expected<std::vector<std::shared_ptr<MenuNode>>, std::string> items_of(const Args& a, const json::Value& v,
                                                                              const MenuNode* parent) {
    std::vector<std::shared_ptr<MenuNode>> out;
    // Each element is either the options of a new node (an object without "rid") or a handle to an
    // existing node, and both must pass the checks below before being kept.
    auto one = [&](const json::Value& item) -> std::expected<void, std::string> {
      std::shared_ptr<MenuNode> node;
      if (item.is_object() && !item.contains("rid")) {
        auto kind = inferred_kind(item);
        if (!kind) return std::unexpected(a.type_error("items", item, "a menu item kind"));
        auto made = create(a, *kind, item);
        if (!made) return std::unexpected(made.error());
        node = *made;
      } else {
        auto found = menu_argument(*shared_, a, "items", item);
        if (!found) return std::unexpected(found.error());
        node = *found;
      }
      // A top-level Menu is refused as a child; Submenu is the kind that nests.
      if (node->kind == MenuKind::Menu)
        return std::unexpected("a menu cannot be an item of another menu; use a submenu");
      // Refuses a node that already contains the parent, which would make a cycle such as a
      // submenu added into its own child.
      if (parent && node->contains(parent)) return std::unexpected("a menu cannot contain itself");
      out.push_back(node);
      return {};
    };
    // A two-element array of a number and then a string is read as one handle, not as a list: [3,
    // "MenuItem"] adds node 3, while [3, 4] adds nodes 3 and 4. Any other array is a list, and a
    // single object or number is one item.
    if (v.is_array() && !(v.size() == 2 && v[0].is_number() && v[1].is_string())) {
      for (const auto& item : v)
        if (auto r = one(item); !r) return std::unexpected(r.error());
    } else if (auto r = one(v); !r) {
      return std::unexpected(r.error());
    }
    return out;
  }

  // The node named by "rid", checked against "kind" when the page sends it.
  std::expected<std::shared_ptr<MenuNode>, std::string> target(const Args& a) const {
    // The kind check is optional: when "kind" is absent or null, the node's real kind is accepted.
    // A rid holding a Check that is sent with kind "Submenu" fails, and the message gives both
    // kind names.
    auto rid = a.u32("rid");
    if (!rid) return std::unexpected(rid.error());
    auto node = shared_->resources.get_as<MenuNode>(*rid);
    if (!node) return std::unexpected(invalid_resource(*rid) + " or not a menu item");
    auto kind = a.optional_string("kind");
    if (!kind) return std::unexpected(kind.error());
    if (*kind && **kind != kind_name(node->kind))
      return std::unexpected("resource id " + std::to_string(*rid) + " is a " + std::string(kind_name(node->kind)) +
                             ", not a " + **kind);
    return node;
  }

  std::expected<std::shared_ptr<MenuNode>, std::string> container(const Args& a) const {
    auto node = target(a);
    // An error from target passes through unchanged; only a found node of the wrong kind gets this
    // message.
    if (node && !(*node)->is_container()) return std::unexpected("only a menu or a submenu holds items");
    return node;
  }

  // Tells the menu hub after a change and passes the result on, JSON null by default; the
  // read-only commands do not call it.
  Result changed(Result r = std::string("null")) {
    shared_->menus->changed();
    return r;
  }

  Result add_items(const Args& a, std::optional<std::size_t> position, bool front) {
    auto menu = container(a);
    if (!menu) return std::unexpected(menu.error());
    auto items = a.required("items");
    if (!items) return std::unexpected(items.error());
    auto nodes = items_of(a, **items, menu->get());
    if (!nodes) return std::unexpected(nodes.error());
    auto& children = (*menu)->children;
    // prepend forces 0, insert passes its position and append takes the end. A position equal to
    // the item count is allowed, so with 3 items position 3 appends and position 4 fails.
    std::size_t at = front ? 0 : position.value_or(children.size());
    if (at > children.size())
      return std::unexpected("position " + std::to_string(at) + " is past the end of the menu (" +
                             std::to_string(children.size()) + " items)");
    // All new items go in as one block and keep the order they had in the argument.
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), nodes->begin(), nodes->end());
    return changed();
  }

  // The commands, one member each; the table below names them.
  Result make(const Args& a);
  Result make_default(const Args& a);
  Result append(const Args& a) { return add_items(a, std::nullopt, false); }
  Result prepend(const Args& a) { return add_items(a, std::nullopt, true); }
  Result insert(const Args& a);
  Result remove(const Args& a);
  Result remove_at(const Args& a);
  Result items(const Args& a);
  Result get(const Args& a);
  Result show_popup(const Args& a);
  Result set_as_window_menu(const Args& a);
  // Commands on the node named by "rid" (and "kind"), found before they run.
  Result text(const Args& a, MenuNode& n);
  Result set_text(const Args& a, MenuNode& n);
  Result is_enabled(const Args& a, MenuNode& n);
  Result set_enabled(const Args& a, MenuNode& n);
  Result is_checked(const Args& a, MenuNode& n);
  Result set_checked(const Args& a, MenuNode& n);
  Result set_accelerator(const Args& a, MenuNode& n);
  Result set_icon(const Args& a, MenuNode& n);

  // The table's commands bound to this set.
  std::vector<std::pair<std::string, TableSet::Command>> commands();

  std::shared_ptr<Shared> shared_;
};

// Shows `menu` as the menu bar of the window named by "window", or of the calling window when that
// argument is absent.
Result set_as(const Shared& shared, const Args& a, const std::shared_ptr<MenuNode>& menu) {
  auto w = a.window(shared.app, "window");
  if (!w) return std::unexpected(w.error());
  GtkWindow* gw = (*w)->gtk_window();
  WebKitWebView* view = (*w)->web_view();
  if (!view) return std::unexpected("the window " + json::quoted((*w)->label()) + " is being destroyed");
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(gw));
  GtkWidget* box = child;
  // A box is made only while the web view is still the window's direct child; after that, the
  // child is taken to be that box.
  if (child == GTK_WIDGET(view)) {
    // The first menu bar: the web view moves into a box below it.
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The extra reference keeps the view alive between its removal from the window and its packing
    // into the box.
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(gw), GTK_WIDGET(view));
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    g_object_unref(view);
    gtk_container_add(GTK_CONTAINER(gw), box);
  }
  // A later menu bar takes the place of the one above the web view.
  GtkWidget* bar = shared.menus->build_window_bar(gw, menu, (*w)->label());
  // pack_start puts the bar above the view, which was packed at the end.
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_widget_show_all(box);
  return std::string("null");
}

// Opens `menu` as a popup over the window named by "window". A window that is not mapped, or that
// has no web view or GDK surface, is refused.
Result popup(const Shared& shared, const Args& a, const std::shared_ptr<MenuNode>& menu) {
  auto w = a.window(shared.app, "window");
  if (!w) return std::unexpected(w.error());
  WebKitWebView* view = (*w)->web_view();
  GtkWidget* top = GTK_WIDGET((*w)->gtk_window());
  GdkWindow* surface = gtk_widget_get_window(top);
  if (!view || !surface || !gtk_widget_get_mapped(top))
    return std::unexpected("the window " + json::quoted((*w)->label()) + " is not shown");
  std::optional<GdkRectangle> at;
  if (const auto* v = a.find("at")) {
    // {x, y} and an optional "type", "Logical" (the default) or "Physical".
    auto member = [v](const char* key) -> const json::Value* {
      auto it = v->find(key);
      return it == v->end() || it->is_null() ? nullptr : &*it;
    };
    // Each member is read only from an object; any other value, or an x or y that is missing or
    // not a number, is a type error.
    const json::Value* mx = v->is_object() ? member("x") : nullptr;
    const json::Value* my = v->is_object() ? member("y") : nullptr;
    const json::Value* type = v->is_object() ? member("type") : nullptr;
    if (!mx || !my || !mx->is_number() || !my->is_number() || (type && !type->is_string()))
      return std::unexpected(a.type_error("at", *v, "a position {x, y}"));
    double x = mx->get<double>(), y = my->get<double>();
    // Physical positions are divided by the scale factor, at least 1, to reach the logical pixels
    // GTK uses. Example: (200, 100) at scale 2 becomes (100, 50).
    if (type && type->get_ref<const std::string&>() == "Physical") {
      int s = std::max(1, gtk_widget_get_scale_factor(top));
      x /= s;
      y /= s;
    }
    // The position is inside the web view; the menu is placed on the window.
    int dx = 0, dy = 0;
    // The web view's origin in window coordinates is added, so (10, 10) in a view placed 30 pixels
    // below the window's top opens at (10, 40).
    gtk_widget_translate_coordinates(GTK_WIDGET(view), top, 0, 0, &dx, &dy);
    // The int cast drops fractions, and the menu hangs from a 1 × 1 rectangle at the point.
    at = GdkRectangle{static_cast<int>(x) + dx, static_cast<int>(y) + dy, 1, 1};
  }
  GtkWidget* shell = shared.menus->build_popup(menu, (*w)->label());
  gtk_menu_attach_to_widget(GTK_MENU(shell), GTK_WIDGET(view), nullptr);
  gtk_widget_show_all(shell);
  if (at) {
    gtk_menu_popup_at_rect(GTK_MENU(shell), surface, &*at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    // Without "at", the menu opens at the pointer.
    gtk_menu_popup_at_pointer(GTK_MENU(shell), nullptr);
  }
  return std::string("null");
}

// Answers [rid, id] for the new node; absent or null options make a node with default values.
Result MenuSet::make(const Args& a) {
  auto kind_text = a.string("kind");
  if (!kind_text) return std::unexpected(kind_text.error());
  auto kind = kind_from_name(*kind_text);
  if (!kind)
    return std::unexpected(a.error("kind", "unknown menu item kind " + json::quoted(*kind_text) +
                                               " (Menu, Submenu, MenuItem, Check, Icon or Predefined)"));
  const auto* options = a.find("options");
  auto node = create(a, *kind, options ? *options : json::Value());
  if (!node) return std::unexpected(node.error());
  return json_text(json::Value::array({(*node)->rid, (*node)->id}));
}

Result MenuSet::make_default(const Args& a) {
  // Builds a fixed top-level menu of predefined items through create, the same path that page-made
  // options take, so every entry gets its own resource id.
  static const char* kDefault = R"({"items":[
    {"text":"_File","items":[{"item":"CloseWindow"},{"item":"Quit"}]},
    {"text":"_Edit","items":[{"item":"Undo"},{"item":"Redo"},{"item":"Separator"},{"item":"Cut"},
                             {"item":"Copy"},{"item":"Paste"},{"item":"SelectAll"}]},
    {"text":"_View","items":[{"item":"Fullscreen"}]},
    {"text":"_Window","items":[{"item":"Minimize"},{"item":"Maximize"},{"item":"Separator"},
                               {"item":"CloseWindow"}]},
    {"text":"_Help","items":[{"item":"About"}]}]})";
  auto node = create(a, MenuKind::Menu, *json::parse(kDefault));
  if (!node) return std::unexpected(node.error());
  return json_text(json::Value::array({(*node)->rid, (*node)->id}));
}

Result MenuSet::insert(const Args& a) {
  // position is a required u32; a position past the end is refused in add_items.
  auto position = a.u32("position");
  if (!position) return std::unexpected(position.error());
  return add_items(a, *position, false);
}

Result MenuSet::remove(const Args& a) {
  auto menu = container(a);
  if (!menu) return std::unexpected(menu.error());
  auto v = a.required("item");
  if (!v) return std::unexpected(v.error());
  auto item = menu_argument(*shared_, a, "item", **v);
  if (!item) return std::unexpected(item.error());
  auto& children = (*menu)->children;
  // Matches by node identity, so only the same resource is removed, and only its first occurrence;
  // the item stays a resource and keeps its id.
  auto it = std::find(children.begin(), children.end(), *item);
  if (it == children.end()) return std::unexpected("the item is not in this menu");
  children.erase(it);
  return changed();
}

Result MenuSet::remove_at(const Args& a) {
  auto menu = container(a);
  if (!menu) return std::unexpected(menu.error());
  auto position = a.u32("position");
  if (!position) return std::unexpected(position.error());
  auto& children = (*menu)->children;
  // An index past the end is not an error: the answer is null and the menu hub is not told.
  if (*position >= children.size()) return std::string("null");
  auto removed = children[*position];
  children.erase(children.begin() + *position);
  // Answers the removed child's handle; its id is not closed here, so the page can still use it.
  return changed(json_text(removed->handle()));
}

Result MenuSet::items(const Args& a) {
  auto menu = container(a);
  if (!menu) return std::unexpected(menu.error());
  json::Value list = json::Value::array();
  // Lists only the direct children, in menu order.
  for (const auto& c : (*menu)->children) list.push_back(c->handle());
  return json_text(list);
}

Result MenuSet::get(const Args& a) {
  auto menu = container(a);
  if (!menu) return std::unexpected(menu.error());
  auto id = a.string("id");
  if (!id) return std::unexpected(id.error());
  // Searches only the direct children, not nested submenus, and answers the first match or null.
  for (const auto& c : (*menu)->children)
    if (c->id == *id) return json_text(c->handle());
  return std::string("null");
}

Result MenuSet::show_popup(const Args& a) {
  // container() lets a submenu pop up as well as a menu.
  auto menu = container(a);
  if (!menu) return std::unexpected(menu.error());
  return popup(*shared_, a, *menu);
}

Result MenuSet::set_as_window_menu(const Args& a) {
  auto menu = target(a);
  if (!menu) return std::unexpected(menu.error());
  // target alone accepts any kind, so the Menu check is made here and a submenu is refused.
  if ((*menu)->kind != MenuKind::Menu) return std::unexpected("only a menu can be a window's menu bar");
  return set_as(*shared_, a, *menu);
}

Result MenuSet::text(const Args&, MenuNode& n) { return json::quoted(n.text); }

Result MenuSet::set_text(const Args& a, MenuNode& n) {
  auto text = a.string("text");
  if (!text) return std::unexpected(text.error());
  n.text = *text;
  return changed();
}

Result MenuSet::is_enabled(const Args&, MenuNode& n) { return std::string(n.enabled ? "true" : "false"); }

Result MenuSet::set_enabled(const Args& a, MenuNode& n) {
  auto enabled = a.boolean("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  n.enabled = *enabled;
  return changed();
}

Result MenuSet::is_checked(const Args&, MenuNode& n) {
  // Reading and setting the checked state are refused on every kind but Check, even though every
  // node carries the field.
  if (n.kind != MenuKind::Check) return std::unexpected("only a check menu item has a checked state");
  return std::string(n.checked ? "true" : "false");
}

Result MenuSet::set_checked(const Args& a, MenuNode& n) {
  if (n.kind != MenuKind::Check) return std::unexpected("only a check menu item has a checked state");
  auto checked = a.boolean("checked");
  if (!checked) return std::unexpected(checked.error());
  n.checked = *checked;
  return changed();
}

Result MenuSet::set_accelerator(const Args& a, MenuNode& n) {
  // Containers and predefined items are refused, so only a plain, check or icon item can hold an
  // accelerator.
  if (n.is_container() || n.kind == MenuKind::Predefined)
    return std::unexpected("a " + std::string(kind_name(n.kind)) + " has no accelerator");
  auto text = a.optional_string("accelerator");
  if (!text) return std::unexpected(text.error());
  // An absent or null accelerator clears the current one instead of failing.
  if (!*text) {
    n.accelerator.reset();
  } else {
    auto acc = parse_accelerator(**text);
    if (!acc) return std::unexpected(acc.error());
    n.accelerator = *acc;
  }
  return changed();
}

Result MenuSet::set_icon(const Args& a, MenuNode& n) {
  if (n.kind != MenuKind::Icon) return std::unexpected("only an icon menu item has an icon");
  const auto* v = a.find("icon");
  // An absent or null icon clears the current one; any other value goes through image_argument.
  if (!v) {
    n.icon.reset();
  } else {
    auto icon = image_argument(*shared_, a, "icon", *v);
    if (!icon) return std::unexpected(icon.error());
    n.icon = *icon;
  }
  return changed();
}

// One row per command: a member of the set, a member run on the node named by
// "rid", or the desktop feature whose absence the command reports.
using SetCommand = Result (MenuSet::*)(const Args&);
using NodeCommand = Result (MenuSet::*)(const Args&, MenuNode&);
// Names the desktop feature a command lacks; this text ends up in the not-on-this-desktop error.
struct Unavailable {
  std::string_view what;
};
struct MenuCommand {
  std::string_view name;
  std::variant<SetCommand, NodeCommand, Unavailable> run;
};

// Row order only sets the order of the vector that commands() builds; TableSet then keys the
// commands by name.
constexpr MenuCommand kMenuCommands[] = {
    {"new", &MenuSet::make},
    {"create_default", &MenuSet::make_default},
    {"append", &MenuSet::append},
    {"prepend", &MenuSet::prepend},
    {"insert", &MenuSet::insert},
    {"remove", &MenuSet::remove},
    {"remove_at", &MenuSet::remove_at},
    {"items", &MenuSet::items},
    {"get", &MenuSet::get},
    {"popup", &MenuSet::show_popup},
    {"set_as_window_menu", &MenuSet::set_as_window_menu},
    {"set_as_app_menu", Unavailable{"an application menu (use the window menu)"}},
    {"set_as_windows_menu_for_nsapp", Unavailable{"a Window menu of the application"}},
    {"set_as_help_menu_for_nsapp", Unavailable{"a Help menu of the application"}},
    {"text", &MenuSet::text},
    {"set_text", &MenuSet::set_text},
    {"is_enabled", &MenuSet::is_enabled},
    {"set_enabled", &MenuSet::set_enabled},
    {"is_checked", &MenuSet::is_checked},
    {"set_checked", &MenuSet::set_checked},
    {"set_accelerator", &MenuSet::set_accelerator},
    {"set_icon", &MenuSet::set_icon},
};

std::vector<std::pair<std::string, TableSet::Command>> MenuSet::commands() {
  // A visitor that turns one row's alternative into a TableSet::Command bound to `self`.
  struct Bind {
    MenuSet* self;
    TableSet::Command operator()(SetCommand run) const {
      return [self = self, run](const Args& a) { return (self->*run)(a); };
    }
    TableSet::Command operator()(NodeCommand run) const {
      // Node commands first resolve "rid" and the optional "kind" through target, so none of them
      // runs on a missing or mismatched node.
      return [self = self, run](const Args& a) -> Result {
        auto node = self->target(a);
        if (!node) return std::unexpected(node.error());
        return (self->*run)(a, **node);
      };
    }
    TableSet::Command operator()(Unavailable feature) const {
      return [feature](const Args&) -> Result { return std::unexpected(not_on_this_desktop(feature.what)); };
    }
  };
  std::vector<std::pair<std::string, TableSet::Command>> out;
  // Each std::function keeps a raw pointer to this MenuSet, so the set must outlive the returned
  // commands.
  for (const auto& row : kMenuCommands) out.emplace_back(std::string(row.name), std::visit(Bind{this}, row.run));
  return out;
}

}  // namespace

std::shared_ptr<ipc::Plugin> make_menu_set(std::shared_ptr<Shared> shared) {
  // The table's commands refer to the set's state, which lives as long as the table.
  struct Holder final : TableSet {
    Holder(std::unique_ptr<MenuSet> s, std::vector<std::pair<std::string, Command>> c)
        : TableSet("menu", std::move(c)), state(std::move(s)) {}
    std::unique_ptr<MenuSet> state;
  };
  auto state = std::make_unique<MenuSet>(std::move(shared));
  // The commands are built before `state` is moved; moving the unique_ptr leaves the MenuSet at
  // the same address, so the bound pointers stay valid.
  auto commands = state->commands();
  return std::make_shared<Holder>(std::move(state), std::move(commands));
}

}  // namespace panelwright::shell::sets
