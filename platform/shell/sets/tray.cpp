// The tray set: an icon in the desktop's status area (the XEmbed system tray)
// with its menu, tooltip, title and visibility. Without a status area, `new`
// fails and no icon is made.

#include "platform/shell/sets/menu.hpp"
#include "platform/shell/sets/menu_hub.hpp"

#include "platform/shell/shell.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>

namespace panelwright::shell::sets {

namespace {

// GtkStatusIcon is the XEmbed tray icon that GTK 3 offers; it is deprecated in
// favour of desktop-specific services, which this program does not use.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

constexpr std::string_view kTrayEvent = "panelwright://tray";

// True only on an X11 display where some client owns the system-tray selection for the default
// screen. Without a display, or on another backend, it answers false.
bool has_status_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  GdkScreen* screen = gdk_display_get_default_screen(display);
  // Screen number 0 gives "_NET_SYSTEM_TRAY_S0".
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
}

// A resource that owns a GtkStatusIcon, its two signal handlers and the GtkMenu built from its
// menu node. After `on_close`, `icon_` is null, so every setter does nothing.
class TrayIcon final : public Resource {
 public:
  explicit TrayIcon(Shared& shared) : shared_(shared) {
    icon_ = gtk_status_icon_new();
    // `this` is the handlers' user data. `on_close` disconnects them before releasing the icon, so
    // no callback reaches a destroyed TrayIcon.
    handlers_.push_back(g_signal_connect(icon_, "activate", G_CALLBACK(&TrayIcon::on_activate), this));
    handlers_.push_back(g_signal_connect(icon_, "popup-menu", G_CALLBACK(&TrayIcon::on_popup), this));
  }
  // Reuses `on_close`; its null check makes a second call do nothing.
  ~TrayIcon() override { on_close(); }

  void on_close() override {
    if (!icon_) return;
    for (auto h : handlers_) g_signal_handler_disconnect(icon_, h);
    // The icon is hidden, then the reference taken at creation is dropped.
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
    icon_ = nullptr;
    // Destroying the menu also runs its destroy handler, which clears `menu_widget_` as well.
    if (menu_widget_) gtk_widget_destroy(menu_widget_);
    menu_widget_ = nullptr;
  }

  void set_id(std::string id) { id_ = std::move(id); }

  void set_image(const std::shared_ptr<ImageResource>& image) {
    if (!icon_) return;
    // The pixbuf reference is released after it is set, so the code treats `pixbuf()` as handing
    // out its own reference. With no image or no pixels, a themed icon name is shown instead.
    GdkPixbuf* p = image ? image->pixbuf() : nullptr;
    if (p) {
      gtk_status_icon_set_from_pixbuf(icon_, p);
      g_object_unref(p);
    } else {
      gtk_status_icon_set_from_icon_name(icon_, "application-x-executable");
    }
  }
  void set_menu(std::shared_ptr<MenuNode> menu) {
    // Replaces the menu: the old widget is destroyed and a new one is built. A null node just
    // leaves the icon without a menu.
    menu_ = std::move(menu);
    if (menu_widget_) gtk_widget_destroy(menu_widget_);
    menu_widget_ = nullptr;
    if (menu_) {
      auto labels = shared_.app.window_labels();
      // The menu is built for the first window's label, or for "" when no window exists.
      menu_widget_ = shared_.menus->build_menu(menu_, labels.empty() ? std::string() : labels.front());
      // Clears the pointer if the widget is destroyed elsewhere, so `show_menu` and `on_close`
      // never touch a dead widget.
      g_signal_connect(
          menu_widget_, "destroy",
          G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<TrayIcon*>(self)->menu_widget_ = nullptr; }), this);
      gtk_widget_show_all(menu_widget_);
    }
  }
  void set_tooltip(const std::optional<std::string>& text) {
    // A null tooltip removes it, while a null title sets "".
    if (icon_) gtk_status_icon_set_tooltip_text(icon_, text ? text->c_str() : nullptr);
  }
  void set_title(const std::optional<std::string>& text) {
    if (icon_) gtk_status_icon_set_title(icon_, text ? text->c_str() : "");
  }
  void set_visible(bool visible) {
    if (icon_) gtk_status_icon_set_visible(icon_, visible);
  }
  // Read on each left click. `icon_as_template` and `temp_dir` are only stored and are never read
  // here.
  bool menu_on_left_click = true;
  bool icon_as_template = false;
  std::optional<std::string> temp_dir;

 private:
  // Sends kTrayEvent with {id, type "Click", button}; nothing is sent when the app has no event
  // sink.
  void emit(const char* button) {
    if (auto sink = shared_.app.event_sink())
      sink(std::string(kTrayEvent), json_text(json::Value{{"id", id_}, {"type", "Click"}, {"button", button}}));
  }
  void show_menu() {
    // Without a menu widget, a click only emits its event.
    if (menu_widget_) gtk_menu_popup_at_pointer(GTK_MENU(menu_widget_), nullptr);
  }
  // A left click always emits "Left" and opens the menu only when `menu_on_left_click` is set.
  static void on_activate(GtkStatusIcon*, gpointer self) {
    auto* t = static_cast<TrayIcon*>(self);
    t->emit("Left");
    if (t->menu_on_left_click) t->show_menu();
  }
  // The popup signal always emits "Right" and then opens the menu.
  static void on_popup(GtkStatusIcon*, guint, guint, gpointer self) {
    auto* t = static_cast<TrayIcon*>(self);
    t->emit("Right");
    t->show_menu();
  }

  // A reference: the Shared state must outlive this icon.
  Shared& shared_;
  std::string id_;
  GtkStatusIcon* icon_ = nullptr;
  std::vector<gulong> handlers_;
  std::shared_ptr<MenuNode> menu_;
  GtkWidget* menu_widget_ = nullptr;
};

G_GNUC_END_IGNORE_DEPRECATIONS

class TraySet {
 public:
  explicit TraySet(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Fails when "rid" is missing, unknown to the resource table, or names a resource of another
  // type.
  std::expected<std::shared_ptr<TrayIcon>, std::string> target(const Args& a) const {
    auto rid = a.u32("rid");
    if (!rid) return std::unexpected(rid.error());
    auto icon = shared_->resources.get_as<TrayIcon>(*rid);
    if (!icon) return std::unexpected(invalid_resource(*rid) + " or not a tray icon");
    return icon;
  }

  // Scans all entries, drops those whose icon no longer exists, and answers the rid registered for
  // `id`.
  std::optional<std::uint32_t> by_id(const std::string& id) {
    for (auto it = ids_.begin(); it != ids_.end();) {
      auto icon = shared_->resources.get_as<TrayIcon>(it->second);
      if (!icon) {
        it = ids_.erase(it);  // closed through the resources set
        continue;
      }
      if (it->first == id) return it->second;
      ++it;
    }
    return std::nullopt;
  }

  // Checks everything before creating anything: options must be a map or absent, and id, tooltip
  // and title must be strings or null. The id must be new, and the icon and menu arguments must
  // resolve. The status area is checked last, so argument errors are reported first, and no icon
  // is made on any failure.
  Result create(const Args& a) {
    const auto* options = a.find("options");
    if (options && !options->is_object()) return std::unexpected(a.type_error("options", *options, "a map"));
    json::Value o = options ? *options : json::Value::object();
    auto text = [&](const char* key) -> std::expected<std::optional<std::string>, std::string> {
      auto it = o.find(key);
      // A null value counts as absent.
      if (it == o.end() || it->is_null()) return std::optional<std::string>();
      if (!it->is_string()) return std::unexpected(a.type_error("options", *it, std::string("a string ") + key));
      return std::optional<std::string>(it->get<std::string>());
    };
    auto id = text("id");
    if (!id) return std::unexpected(id.error());
    auto tooltip = text("tooltip");
    if (!tooltip) return std::unexpected(tooltip.error());
    auto title = text("title");
    if (!title) return std::unexpected(title.error());
    // `by_id` also prunes closed icons, so the id of an icon closed elsewhere can be reused.
    if (*id && by_id(**id)) return std::unexpected("a tray icon with the id " + json::quoted(**id) + " exists already");
    std::shared_ptr<ImageResource> image;
    if (auto it = o.find("icon"); it != o.end() && !it->is_null()) {
      auto got = image_argument(*shared_, a, "options", *it);
      if (!got) return std::unexpected(got.error());
      image = *got;
    }
    std::shared_ptr<MenuNode> menu;
    if (auto it = o.find("menu"); it != o.end() && !it->is_null()) {
      auto got = menu_argument(*shared_, a, "options", *it);
      if (!got) return std::unexpected(got.error());
      menu = *got;
    }
    if (!has_status_area()) return std::unexpected(not_on_this_desktop("a status area for tray icons"));

    // The fallback may still be null; `set_image` then shows the themed icon.
    if (!image) image = default_icon();
    auto icon = std::make_shared<TrayIcon>(*shared_);
    auto rid = shared_->resources.add(icon);
    // Without an id, the name is the decimal rid: rid 7 gives "7".
    std::string name = id->value_or(std::to_string(rid));
    icon->set_id(name);
    ids_[name] = rid;
    icon->set_image(image);
    icon->set_tooltip(*tooltip);
    icon->set_title(*title);
    if (menu) icon->set_menu(menu);
    // Only a boolean changes the flag; any other value is ignored.
    if (auto it = o.find("showMenuOnLeftClick"); it != o.end() && it->is_boolean()) icon->menu_on_left_click = *it;
    icon->set_visible(true);
    // Answers [rid, id].
    return json_text(json::Value::array({rid, name}));
  }

  // Uses the configured tray icon, or else the default window icon, and copies its RGBA bytes into
  // a new ImageResource. With neither, it answers null.
  std::shared_ptr<ImageResource> default_icon() const {
    const auto& c = shared_->app.context();
    const auto& source = c.tray_icon ? c.tray_icon : c.default_window_icon;
    if (!source) return nullptr;
    auto image = std::make_shared<ImageResource>();
    image->width = source->width;
    image->height = source->height;
    image->rgba.assign(source->rgba.begin(), source->rgba.end());
    // The pixels must be exactly width × height × 4 bytes: a 16×16 icon needs 1024. Otherwise the
    // answer is null. The size_t first factor makes the product be computed in size_t.
    if (image->rgba.size() != std::size_t{image->width} * image->height * 4) return nullptr;
    return image;
  }

  std::vector<std::pair<std::string, TableSet::Command>> commands();

  std::shared_ptr<Shared> shared_;
  std::map<std::string, std::uint32_t> ids_;
};

std::vector<std::pair<std::string, TableSet::Command>> TraySet::commands() {
  auto self = this;
  // Wraps a command so that it runs only after "rid" resolves to a TrayIcon; a lookup error is
  // returned unchanged.
  auto with = [self](auto fn) -> TableSet::Command {
    return [self, fn](const Args& a) -> Result {
      auto icon = self->target(a);
      if (!icon) return std::unexpected(icon.error());
      // The shared_ptr from `target` keeps the icon alive for the whole call.
      return fn(a, **icon);
    };
  };
  return {
      {"new", [self](const Args& a) { return self->create(a); }},
      {"get_by_id",
       [self](const Args& a) -> Result {
         auto id = a.string("id");
         if (!id) return std::unexpected(id.error());
         auto rid = self->by_id(*id);
         // An unknown id answers JSON null, not an error.
         return rid ? std::to_string(*rid) : std::string("null");
       }},
      {"remove_by_id",
       [self](const Args& a) -> Result {
         auto id = a.string("id");
         if (!id) return std::unexpected(id.error());
         auto rid = self->by_id(*id);
         if (!rid) return std::unexpected("there is no tray icon with the id " + json::quoted(*id));
         // The id entry goes before the close, so the id is free even when the close reports an
         // error.
         self->ids_.erase(*id);
         if (auto closed = self->shared_->resources.close(*rid); !closed) return std::unexpected(closed.error());
         return std::string("null");
       }},
      {"set_icon", with([self](const Args& a, TrayIcon& t) -> Result {
         std::shared_ptr<ImageResource> image;
         // An absent icon falls back to the default icon; a present but invalid one is an error.
         if (const auto* v = a.find("icon")) {
           auto got = image_argument(*self->shared_, a, "icon", *v);
           if (!got) return std::unexpected(got.error());
           image = *got;
         } else {
           image = self->default_icon();
         }
         t.set_image(image);
         return std::string("null");
       })},
      {"set_menu", with([self](const Args& a, TrayIcon& t) -> Result {
         std::shared_ptr<MenuNode> menu;
         // An absent menu removes the icon's menu; a plain item is rejected.
         if (const auto* v = a.find("menu")) {
           auto got = menu_argument(*self->shared_, a, "menu", *v);
           if (!got) return std::unexpected(got.error());
           if (!(*got)->is_container()) return std::unexpected("only a menu or a submenu can be a tray icon's menu");
           menu = *got;
         }
         t.set_menu(menu);
         return std::string("null");
       })},
      {"set_tooltip", with([](const Args& a, TrayIcon& t) -> Result {
         auto text = a.optional_string("tooltip");
         if (!text) return std::unexpected(text.error());
         t.set_tooltip(*text);
         return std::string("null");
       })},
      {"set_title", with([](const Args& a, TrayIcon& t) -> Result {
         auto text = a.optional_string("title");
         if (!text) return std::unexpected(text.error());
         t.set_title(*text);
         return std::string("null");
       })},
      {"set_visible", with([](const Args& a, TrayIcon& t) -> Result {
         auto visible = a.boolean("visible");
         if (!visible) return std::unexpected(visible.error());
         t.set_visible(*visible);
         return std::string("null");
       })},
      {"set_temp_dir_path", with([](const Args& a, TrayIcon& t) -> Result {
         auto path = a.optional_string("path");
         if (!path) return std::unexpected(path.error());
         t.temp_dir = *path;  // icons go to the status area as pixels; no file is written
         return std::string("null");
       })},
      {"set_icon_as_template", with([](const Args& a, TrayIcon& t) -> Result {
         auto as_template = a.boolean("asTemplate");
         if (!as_template) return std::unexpected(as_template.error());
         t.icon_as_template = *as_template;  // template icons have no meaning in this status area
         return std::string("null");
       })},
      {"set_show_menu_on_left_click", with([](const Args& a, TrayIcon& t) -> Result {
         auto on_left = a.boolean("onLeft");
         if (!on_left) return std::unexpected(on_left.error());
         t.menu_on_left_click = *on_left;
         return std::string("null");
       })},
  };
}

}  // namespace

// The Holder owns the TraySet, whose raw pointer every command captures, so that pointer stays
// valid as long as the plugin lives.
std::shared_ptr<ipc::Plugin> make_tray_set(std::shared_ptr<Shared> shared) {
  struct Holder final : TableSet {
    Holder(std::unique_ptr<TraySet> s, std::vector<std::pair<std::string, Command>> c)
        : TableSet("tray", std::move(c)), state(std::move(s)) {}
    std::unique_ptr<TraySet> state;
  };
  auto state = std::make_unique<TraySet>(std::move(shared));
  // The commands are made before the move. Moving the unique_ptr does not move the TraySet object,
  // so `self` stays valid.
  auto commands = state->commands();
  return std::make_shared<Holder>(std::move(state), std::move(commands));
}

}  // namespace panelwright::shell::sets
