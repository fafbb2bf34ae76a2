// The built-in command sets in a real window under Xvfb with openbox: the page
// calls each set through the page API (page.js) and the answers are checked
// here, one table per set.

#include "platform/shell/shell.hpp"
#include "tests/support/gui/gui_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>

namespace {

using namespace panelwright;
using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace harness = panelwright::testing;

// A gate that refuses nothing, so every page call reaches the command sets or the test's own
// handler.
class AllowAll final : public ipc::Gate {
 public:
  std::optional<std::string> refuse(const ipc::CallContext&, std::string_view) const override { return std::nullopt; }
};

// Encodes a 3 × 2 RGBA picture of one colour in the given format. gdk_pixbuf_fill reads 0x20406080
// as red 0x20, green 0x40, blue 0x60, alpha 0x80, the pixel the pngPixel case reads back. An empty
// vector means the encoder failed.
std::vector<std::uint8_t> encode(const char* type) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
  gdk_pixbuf_fill(p, 0x20406080);
  gchar* buffer = nullptr;
  gsize size = 0;
  bool ok = gdk_pixbuf_save_to_buffer(p, &buffer, &size, type, nullptr, nullptr);
  g_object_unref(p);
  std::vector<std::uint8_t> out;
  if (ok) out.assign(buffer, buffer + size);
  g_free(buffer);
  return out;
}

// A window manager owns the WM_S0 selection of screen 0, so an owner means the display is being
// managed.
bool window_manager_running(const std::string& display) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  bool owned = XGetSelectionOwner(d, XInternAtom(d, "WM_S0", False)) != None;
  XCloseDisplay(d);
  return owned;
}

// The menu item with that label in `widget`'s menus, as a user would find it.
GtkWidget* find_item(GtkWidget* widget, const std::string& label) {
  // A submenu is not a container child of its menu item, so it is searched explicitly before the
  // generic container walk.
  if (GTK_IS_MENU_ITEM(widget)) {
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (text && label == text) return widget;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
      if (GtkWidget* found = find_item(sub, label)) return found;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  // Depth-first, stopping at the first match, so the first item with that label in widget order
  // wins.
  for (GList* c = children; c && !found; c = c->next) found = find_item(GTK_WIDGET(c->data), label);
  g_list_free(children);
  return found;
}

// Closes the popup menus the page left open: while a menu holds the grab, GTK
// ignores requests to close other windows.
void close_popups() {
  // Each cancel closes the menu holding the grab; at most ten nested menus are closed, and the
  // loop stops as soon as no menu holds it.
  for (int i = 0; i < 10; ++i) {
    GtkWidget* grab = gtk_grab_get_current();
    if (!grab || !GTK_IS_MENU_SHELL(grab)) return;
    gtk_menu_shell_cancel(GTK_MENU_SHELL(grab));
  }
}

// Closes every window of the app; popups go first because close requests are ignored while a menu
// holds the grab.
void close_all(shell::App& app) {
  close_popups();
  for (const auto& label : app.window_labels()) app.window(label)->close();
}

// One whole run of the page in this process: the constructor starts Xvfb and openbox, then runs
// the shell until the page reports done or the 60-second timer fires. failure holds the first
// set-up or shell error; result holds the page's answers by set.
struct Run {
  harness::TempDir home{"pw-sets-gui"};
  harness::Xvfb xvfb;
  harness::Child wm;
  std::string page;
  Json result;
  std::string failure;
  std::string progress;  // the case the page was last running

  Run() {
    if (auto s = xvfb.start(); !s) {
      failure = "Xvfb: " + s.error();
      return;
    }
    auto env = harness::fresh_env(home.path(), xvfb.display());
    // The shell runs in this process, not a child, so the fresh home and display go into this
    // process's own environment; each entry is split at its first '='.
    for (const auto& kv : env) {
      auto eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    // openbox now and then gives up at start under load; a few tries.
    std::string why;
    // The condition does the work: wm_ready runs at most three times, and the loop ends at the
    // first success, which clears why.
    for (int attempt = 0; attempt < 3 && !wm_ready(env, why); ++attempt) {
    }
    // why stays non-empty only when the last attempt failed.
    if (!why.empty()) {
      failure = why;
      return;
    }
    page = harness::read_file(fs::path(PW_SOURCE_DIR) / "tests/gui/sets/page.js");
    run();
  }

  // Starts openbox and waits up to 30 seconds until it owns the screen or exits; on false, why
  // says which, followed by its output.
  bool wm_ready(const std::vector<std::string>& env, std::string& why) {
    auto out = home.path() / "wm.out", err = home.path() / "wm.err";
    auto started = harness::Child::spawn({"/usr/bin/openbox"}, env, out, err);
    if (!started) {
      why = "openbox: " + started.error();
      return false;
    }
    wm = std::move(*started);
    // A zero-timeout wait tells whether openbox has already exited, so a crash ends the wait early
    // instead of after 30 seconds.
    bool up = harness::wait_until(
        [&] { return window_manager_running(xvfb.display()) || wm.wait(std::chrono::milliseconds(0)).has_value(); },
        std::chrono::seconds(30));
    if (up && window_manager_running(xvfb.display())) {
      why.clear();
      return true;
    }
    auto status = wm.wait(std::chrono::milliseconds(0));
    why = "openbox did not take the screen (" + (status ? "exit " + std::to_string(*status) : std::string("running")) +
          "): " + harness::read_file(out) + harness::read_file(err);
    return false;
  }

  // Two windows: main, and second copied from it with every frame flag turned off, light theme,
  // 300 × 200 and second.html; the Window test's flags table checks exactly these differences. The
  // identifier also names the data and cache folders the Path test expects.
  shell::Context context() const {
    shell::Context c;
    c.config.identifier = "com.panelwright.setstest";
    shell::WindowDefinition main;
    main.label = "main";
    main.title = "sets test";
    main.width = 640;
    main.height = 480;
    main.devtools = true;
    main.theme = shell::Theme::Dark;
    shell::WindowDefinition second = main;
    second.label = "second";
    second.title = "second";
    second.url.value = "second.html";
    second.devtools = false;
    second.theme = shell::Theme::Light;
    second.resizable = false;
    second.decorations = false;
    second.maximizable = false;
    second.minimizable = false;
    second.closable = false;
    second.focus = false;
    second.width = 300;
    second.height = 200;
    c.config.windows = {main, second};
    c.package.name = "setstest";
    c.package.version = *shell::parse_semver("0.0.1");
    c.authority = std::make_shared<AllowAll>();
    // The page API script comes before page.js, which calls the sets through it.
    c.page_scripts = {shell::page_api_script(), page};
    return c;
  }

  void run() {
    // The picture goes to the page as bytes and, for the path cases, is also written to
    // picture.png; missing.png is never created.
    auto png = encode("png");
    auto jpeg = encode("jpeg");
    auto png_path = home.path() / "picture.png";
    std::ofstream(png_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    Json fixture = {{"png", png},
                    {"jpeg", jpeg},
                    {"pngPath", png_path.string()},
                    {"missingPath", (home.path() / "missing.png").string()}};

    shell::App* app = nullptr;
    shell::Builder builder;
    // The hook keeps the app for the handler below and arms a one-shot 60-second timer that closes
    // all windows, so a page that never reports done still ends the run.
    builder.setup([&](shell::App& a) -> std::expected<void, std::string> {
      app = &a;
      g_timeout_add_seconds(
          60,
          [](gpointer data) -> gboolean {
            close_all(*static_cast<shell::App*>(data));
            return G_SOURCE_REMOVE;
          },
          &a);
      return {};
    });
    // Claims the test's own commands and returns any other request unclaimed, so the built-in sets
    // answer it.
    builder.invoke_handler([&](ipc::InvokeRequest req) -> ipc::Unclaimed {
      if (req.command == "progress") {
        // Records the case name for the failure message and closes popups left open, so a menu
        // from the previous case does not hold the grab.
        progress = std::get<Json>(req.payload).value("name", "");
        close_popups();
        req.responder.resolve("null");
      } else if (req.command == "activate") {
        auto label = std::get<Json>(req.payload).value("label", "");
        // Looks the label up in the main window's widget tree and activates it as a click would;
        // an unknown label is rejected with the text the windowMenuReplaced case expects.
        GtkWidget* item = find_item(GTK_WIDGET(app->window("main")->gtk_window()), label);
        if (!item) {
          req.responder.reject("no menu item " + label + " in the window");
        } else {
          gtk_menu_item_activate(GTK_MENU_ITEM(item));
          req.responder.resolve("null");
        }
      } else if (req.command == "inspector_open") {
        // Whether the main web view's inspector is on screen.
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(app->window("main")->web_view());
        WebKitWebViewBase* view = webkit_web_inspector_get_web_view(inspector);
        // Open only when the inspector has a web view and that view is mapped.
        req.responder.resolve(view && gtk_widget_get_mapped(GTK_WIDGET(view)) ? "true" : "false");
      } else if (req.command == "fixture") {
        req.responder.resolve(fixture.dump());
      } else if (req.command == "done") {
        result = std::get<Json>(req.payload);
        req.responder.resolve("null");
        // The answers are stored before the windows close, so the run ends with them in place.
        close_all(*app);
      } else {
        return req;
      }
      return ipc::kTaken;
    });
    // Blocks while the shell runs; a shell error becomes the run's failure.
    auto status = builder.run(context());
    if (!status) failure = status.error();
  }
};

// Built on first use and shared by every test, so the page runs once per executable and the tests
// only read its answers.
const Run& run() {
  static Run r;
  return r;
}

// The answers of one set, after checking that the run finished.
const Json& answers(const char* set) {
  const auto& r = run();
  static const Json none;
  EXPECT_EQ(r.failure, "");
  EXPECT_TRUE(r.result.is_object()) << "the page never finished; last case: " << r.progress;
  if (!r.result.is_object() || !r.result.contains(set)) return none;
  return r.result[set];
}

// The answer envelope the page records for each call: {"ok":true,"value":...} or
// {"ok":false,"error":...}.
Json ok(const Json& value) { return Json{{"ok", true}, {"value", value}}; }
Json err(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

// Each name is looked up with a null default, so an answer the page never gave shows up as null
// with its name in the failure.
void expect_table(const Json& got, const std::vector<std::pair<std::string, Json>>& want) {
  SCOPED_TRACE(got.dump(1));
  for (const auto& [name, value] : want) EXPECT_EQ(got.value(name, Json()), value) << name;
}

TEST(Sets, Window) {
  const auto& w = answers("window");
  expect_table(
      w,
      {
          {"all", ok({"main", "second"})},
          {"title", ok("sets test")},
          {"secondTitle", ok("second")},
          {"innerSize", ok({{"type", "Physical"}, {"width", 640}, {"height", 480}})},
          {"scaleFactor", ok(1)},
          {"theme", ok("dark")},
          {"secondTheme", ok("light")},
          {"fromPointOutside", ok(nullptr)},
          {"fromPointBad", err("invalid args `x` for command `monitor_from_point`: invalid type: string \"left\", "
                               "expected a number")},
          {"noWindow", err("there is no window labelled \"nope\"")},
          {"badLabel", err("invalid args `label` for command `title`: invalid type: integer `5`, expected a string")},
          {"notAMap", ok("sets test")},
          {"unknown", err("Command set_title not found")},
          {"maximize", ok({true, false})},
          {"secondStaysUnmaximized", ok(false)},
      });
  // Each row is a flag, its expected value in main and in second; second differs exactly where
  // context() turned a frame flag off.
  const std::vector<std::tuple<std::string, bool, bool>> flags = {
      {"isFullscreen", false, false}, {"isMaximized", false, false},   {"isMinimized", false, false},
      {"isDecorated", true, false},   {"isResizable", true, false},    {"isMaximizable", true, false},
      {"isMinimizable", true, false}, {"isClosable", true, false},     {"isVisible", true, true},
      {"isEnabled", true, true},      {"isAlwaysOnTop", false, false},
  };
  for (const auto& [flag, main, second] : flags) {
    EXPECT_EQ(w.value("main " + flag, Json()), ok(main)) << flag;
    EXPECT_EQ(w.value("second " + flag, Json()), ok(second)) << flag;
  }
  // openbox gives the focus to one window, never to both.
  auto focused = w.value("focused", Json())["value"];
  ASSERT_TRUE(focused.is_array()) << w.dump();
  // With two windows the two focus answers must differ.
  EXPECT_NE(focused[0], focused[1]);

  auto outer = w["outerSize"]["value"];
  // The outer size includes the frame, so it is at least the 640 × 480 content size.
  EXPECT_GE(outer.value("width", 0), 640) << "the frame is at least the inner size";
  EXPECT_GE(outer.value("height", 0), 480);
  auto inner = w["innerPosition"]["value"], frame = w["outerPosition"]["value"];
  // The content's top-left corner lies at or inside the frame's.
  EXPECT_GE(inner.value("x", -1), frame.value("x", 0));
  EXPECT_GE(inner.value("y", -1), frame.value("y", 0));

  auto monitors = w["monitors"]["value"];
  ASSERT_TRUE(monitors.is_array() && monitors.size() == 1) << monitors;
  // One monitor is expected, 1600 × 1000 at the origin with scale 1; current and fromPoint must be
  // that same monitor, and primary is either it or null.
  EXPECT_EQ(monitors[0]["size"], Json({{"width", 1600}, {"height", 1000}}));
  EXPECT_EQ(monitors[0]["position"], Json({{"x", 0}, {"y", 0}}));
  EXPECT_EQ(monitors[0]["scaleFactor"], 1);
  EXPECT_EQ(w["current"]["value"], monitors[0]);
  EXPECT_EQ(w["fromPoint"]["value"], monitors[0]);
  EXPECT_TRUE(w["primary"]["value"].is_null() || w["primary"]["value"] == monitors[0]);
  auto cursor = w["cursor"]["value"];
  EXPECT_TRUE(cursor.contains("x") && cursor.contains("y")) << cursor;
}

TEST(Sets, Webview) {
  // Only main has devtools enabled in context(), so opening them on second fails.
  expect_table(
      answers("webview"),
      {
          {"all",
           ok(Json::parse(R"([{"label":"main","windowLabel":"main"},{"label":"second","windowLabel":"second"}])"))},
          {"position", ok({{"x", 0}, {"y", 0}})},
          {"size", ok({{"width", 640}, {"height", 480}})},
          {"devtools", ok(nullptr)},
          {"devtoolsOff", err("the developer tools are not enabled for the web view \"second\"")},
          {"noView", err("there is no window labelled \"nope\"")},
      });
}

TEST(Sets, Path) {
  // The data folder under the fresh home, named by the identifier from context().
  const auto data = run().home.path() / ".local/share/com.panelwright.setstest";
  expect_table(
      answers("path"),
      {
          {"join", ok("/a/c")},
          {"resolve", ok("/x/z")},
          {"normalize", ok("a/b")},
          {"dirname", ok("/a/b")},
          {"extname", ok(".gz")},
          {"basename", ok("c")},
          {"isAbsolute", ok(false)},
          {"appData", ok((data / "plates.db").string())},
          {"appCache", ok((run().home.path() / ".cache/com.panelwright.setstest").string())},
          {"joinBad", err("invalid args `paths` for command `join`: invalid type: integer `3`, expected a string")},
          {"normalizeMissing",
           err("invalid args `path` for command `normalize`: command normalize missing required key path")},
      });
  auto unknown = answers("path")["unknownDir"];
  // Only the start of the message is fixed.
  EXPECT_TRUE(unknown.value("error", "").starts_with("unknown base directory Nowhere")) << unknown;
}

TEST(Sets, ImageAndResources) {
  const auto& img = answers("image");
  // fromRgba is two 4-byte pixels, opaque red then green at alpha 128; wrongLength gives 8 bytes
  // where 2 × 2 pixels × 4 bytes = 16 are needed; pngPixel is the colour encode filled in.
  expect_table(img,
               {
                   {"fromRgba", ok({{{"width", 2}, {"height", 1}}, {255, 0, 0, 255, 0, 255, 0, 128}})},
                   {"wrongLength", err("the image has 8 bytes of pixel data; 2 × 2 RGBA needs 16")},
                   {"zeroSize", err("an image needs a width and a height above 0")},
                   {"badByte", err("invalid args `rgba` for command `new`: invalid type: integer `300`, expected u8")},
                   {"png", ok({{"width", 3}, {"height", 2}})},
                   {"pngPixel", ok({0x20, 0x40, 0x60, 0x80})},
                   {"jpeg", ok({{"width", 3}, {"height", 2}})},
                   {"fromPath", ok({{"width", 3}, {"height", 2}})},
                   {"garbage", err("the image is neither PNG nor JPEG")},
                   {"gif", err("the image is neither PNG nor JPEG")},
                   {"notAnImage", err("resource id 999999 is invalid or not an image")},
               });
  auto missing = img["missingPath"];
  EXPECT_EQ(missing.value("error", ""),
            "failed to open the image \"" + (run().home.path() / "missing.png").string() + "\"");
  EXPECT_TRUE(img["truncated"].value("error", "").starts_with("the image could not be decoded")) << img["truncated"];
  // closeThenUse answers null for the close, then the later uses of the closed id fail; only their
  // endings are checked because the id varies.
  auto closed = img["closeThenUse"]["value"];
  ASSERT_TRUE(closed.is_array()) << img["closeThenUse"];
  EXPECT_EQ(closed[0], nullptr);
  EXPECT_TRUE(closed[1].value("error", "").ends_with("is invalid or not an image")) << closed[1];
  EXPECT_TRUE(closed[2].value("error", "").ends_with("is invalid")) << closed[2];
}

TEST(Sets, App) {
  expect_table(
      answers("app"),
      {
          {"platformVersion", ok("1.0.0")},
          {"badTheme", err("invalid args `theme` for command `set_app_theme`: expected \"dark\", \"light\" or null")},
          {"dataStores", err("separate data stores is not available on this desktop")},
      });
}

TEST(Sets, Menu) {
  const auto& m = answers("menu");
  expect_table(
      m, {
             {"subItems", ok(Json::parse(R"([["deep","MenuItem","MenuItem"]])"))},
             {"text", ok("Open")},
             {"setText", ok("Open…")},
             {"enabled", ok({true, nullptr, false, nullptr})},
             {"checked", ok({true, nullptr, false})},
             {"notACheck", err("only a check menu item has a checked state")},
             {"accelerator", ok(nullptr)},
             {"badAccelerator", err("invalid accelerator \"Ctrl+Nope\"")},
             {"noAccelerator", ok(nullptr)},
             {"predefined", ok("Copy")},
             {"foreignPredefined", err("the predefined menu item Services is not available on this desktop")},
             {"unknownPredefined",
              err("invalid args `options` for command `new`: unknown predefined menu item \"Teleport\"")},
             {"badKind", err("invalid args `kind` for command `new`: unknown menu item kind \"Wheel\" "
                             "(Menu, Submenu, MenuItem, Check, Icon or Predefined)")},
             {"itself", err("a menu cannot contain itself")},
             {"menuInMenu", err("a menu cannot be an item of another menu; use a submenu")},
             {"appMenu", err("an application menu (use the window menu) is not available on this desktop")},
             {"helpMenu", err("a Help menu of the application is not available on this desktop")},
             {"windowMenu", ok({{"heightShrank", true}, {"below", true}, {"filled", true}})},
             {"windowMenuReplaced",
              ok({{"shown", true}, {"gone", "no menu item Elsewhere in the window"}, {"oneBar", true}})},
             {"clicks", ok({{"clicks", {"open", "deep", "dark"}}, {"checkedAfterClick", true}})},
             {"renamedInBar", ok(nullptr)},
             {"popupAt", ok(nullptr)},
             {"popupAtPointer", ok(nullptr)},
             {"popupBad",
              err("invalid args `at` for command `popup`: invalid type: string \"there\", expected a position {x, y}")},
         });
  // Items without an id of their own get one; the kinds come back as classes.
  auto items = m["items"]["value"];
  // Each entry is [id, kind, class]; comparing with its own id fixes only the kind and the class.
  ASSERT_TRUE(items.is_array() && items.size() == 2) << m["items"];
  EXPECT_NE(items[0][0], items[1][0]);
  for (const auto& i : items) EXPECT_EQ(i, Json({i[0], "Submenu", "Submenu"}));
  auto kind = m["kindMismatch"].value("error", "");
  EXPECT_TRUE(kind.ends_with("is a Menu, not a Check")) << kind;
  auto icon = m["iconItem"]["value"];
  ASSERT_TRUE(icon.is_array()) << m["iconItem"];
  EXPECT_EQ(icon[0], nullptr);
  EXPECT_TRUE(icon[1].value("error", "").starts_with("failed to open the image")) << icon[1];
  // The editing case answers plain values rather than envelopes, except the two failing edits.
  expect_table(m["editing"]["value"], {
                                          {"order", {"c", "x", "a", "b"}},
                                          {"after", {"x", "a"}},
                                          {"removed", "c"},
                                          {"got", "x"},
                                          {"missing", nullptr},
                                          {"pastEnd", nullptr},
                                          {"removeAgain", err("the item is not in this menu")},
                                          {"insertPast", err("position 7 is past the end of the menu (2 items)")},
                                      });
  auto defaults = m["defaultMenu"]["value"];
  ASSERT_TRUE(defaults.is_array()) << m["defaultMenu"];
  // The default menu has five top-level entries, all submenus.
  EXPECT_EQ(defaults.size(), 5u);
  for (const auto& d : defaults) EXPECT_EQ(d[1], "Submenu");
  EXPECT_TRUE(m["closed"].value("error", "").ends_with("is invalid or not a menu item")) << m["closed"];
}

TEST(Sets, TrayWithoutStatusArea) {
  // The session has no status area, so creating a tray icon fails and the lookups by id find
  // nothing.
  const auto& t = answers("tray");
  expect_table(t,
               {
                   {"noStatusArea", err("a status area for tray icons is not available on this desktop")},
                   {"badOptions",
                    err("invalid args `options` for command `new`: invalid type: integer `3`, expected a string id")},
                   {"getById", ok(nullptr)},
                   {"removeById", err("there is no tray icon with the id \"t1\"")},
                   {"setTooltip", err("resource id 123456 is invalid or not a tray icon")},
                   {"missingRid",
                    err("invalid args `rid` for command `set_visible`: command set_visible missing required key rid")},
               });
  EXPECT_TRUE(t["badIcon"].value("error", "").starts_with("failed to open the image")) << t["badIcon"];
}

TEST(Sets, ArgumentFaultsNameTheArgument) {
  // Null for an optional argument reads as absent: titleNullLabel answers main's title and
  // themeNull succeeds.
  const auto& a = answers("args");
  expect_table(
      a,
      {
          {"emitToWrongKind",
           err("invalid args `target` for command `emit_to`: expected a window label or {kind, label}")},
          {"emitToNullLabel",
           err("invalid args `target` for command `emit_to`: expected a window label or {kind, label}")},
          {"emitToAny", ok(nullptr)},
          {"listenNullEvent", err("invalid args `event` for command `listen`: invalid type: null, expected a string")},
          {"unlistenMissing",
           err("invalid args `eventId` for command `unlisten`: command unlisten missing required key "
               "eventId")},
          {"unlistenText",
           err("invalid args `eventId` for command `unlisten`: invalid type: string \"x\", expected u32")},
          {"titleNullLabel", ok("sets test")},
          {"webviewBadLabel",
           err("invalid args `label` for command `webview_size`: invalid type: integer `5`, expected a string")},
          {"normalizeNull", err("invalid args `path` for command `normalize`: invalid type: null, expected a string")},
          {"basenameNullExt", ok("b.txt")},
          {"rgbaNull", err("invalid args `rgba` for command `new`: invalid type: null, expected a sequence of bytes")},
          {"closeNull", err("invalid args `rid` for command `close`: invalid type: null, expected u32")},
          {"themeNumber", err("invalid args `theme` for command `set_app_theme`: invalid type: integer `5`, expected a "
                              "string")},
          {"themeNull", ok(nullptr)},
          {"popupTypeNumber",
           err("invalid args `at` for command `popup`: invalid type: map, expected a position {x, y}")},
          {"appendNull", err("invalid args `items` for command `append`: invalid type: null, expected a menu or menu "
                             "item ({rid, kind})")},
          {"removeMissing", err("invalid args `item` for command `remove`: command remove missing required key item")},
          {"setEnabledNull", err("invalid args `enabled` for command `set_enabled`: invalid type: null, expected a "
                                 "boolean")},
          {"hugeFunctionKey", err("invalid accelerator \"F99999999999\"")},
          {"trayNotAMap",
           err("invalid args `rid` for command `set_visible`: command set_visible missing required key rid")},
      });
  // No answer of any set carries the text of a library's exception.
  const std::string all = run().result.dump();
  // A leaked library exception would show its text somewhere in the dumped answers.
  EXPECT_EQ(all.find("json.exception"), std::string::npos);
  EXPECT_EQ(all.find("the command failed"), std::string::npos);
}

// Every set takes its arguments by one rule: a required argument on raw bytes
// names the bytes payload, on null or JSON that is not an object it is missing;
// optional arguments read as absent on any payload without them, so a command
// with optional arguments only, or none, runs.
TEST(Sets, PayloadKinds) {
  // Builds the messages the rule yields: missing("emit", "event") gives text ending in "command
  // emit missing required key event".
  auto missing = [](const std::string& command, const std::string& key) {
    return err("invalid args `" + key + "` for command `" + command + "`: command " + command +
               " missing required key " + key);
  };
  auto bytes = [](const std::string& command, const std::string& key) {
    return err("invalid args `" + key + "` for command `" + command + "`: command " + command +
               " expected a value for key " + key + " but the IPC call used a bytes payload");
  };
  const Json no_status_area = err("a status area for tray icons is not available on this desktop");
  struct Row {
    std::string command;
    Json object, null, array, bytes;
  };
  // Each row holds the command and its answers for an object, null, a JSON array and raw bytes.
  // title and platformVersion take only optional arguments, so every payload runs; trayNew fails
  // on its bad object options, and on the others it runs and hits the missing status area.
  const std::vector<Row> rows = {
      {"basename", ok("b.txt"), missing("basename", "path"), missing("basename", "path"), bytes("basename", "path")},
      {"emit", ok(nullptr), missing("emit", "event"), missing("emit", "event"), bytes("emit", "event")},
      {"getById", ok(nullptr), missing("get_by_id", "id"), missing("get_by_id", "id"), bytes("get_by_id", "id")},
      {"title", ok("second"), ok("sets test"), ok("sets test"), ok("sets test")},
      {"trayNew", err("invalid args `options` for command `new`: invalid type: integer `3`, expected a map"),
       no_status_area, no_status_area, no_status_area},
      {"platformVersion", ok("1.0.0"), ok("1.0.0"), ok("1.0.0"), ok("1.0.0")},
  };
  // Flattens the rows into keys such as "basename bytes": six rows × four payloads give 24
  // entries.
  std::vector<std::pair<std::string, Json>> want;
  for (const auto& r : rows) {
    want.emplace_back(r.command + " object", r.object);
    want.emplace_back(r.command + " null", r.null);
    want.emplace_back(r.command + " array", r.array);
    want.emplace_back(r.command + " bytes", r.bytes);
  }
  expect_table(answers("payloads"), want);
}

}  // namespace
