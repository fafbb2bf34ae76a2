// Whole-process comparisons under Xvfb, printed side by side:
//   start-up: exec → the main window's first page loaded with the database
//     ready (the program's own start-up path: context thread, shell, set-up
//     hook) against exec → first custom-scheme page loaded in a bare
//     WebKitGTK window;
//   round trip: one `greet` from the page through the page API, the gate and
//     the router, against one bare script-message-with-reply round trip; ten
//     batches of 300 sequential calls, each batch a fresh process, the two
//     sides interleaved, and the median of the per-batch ratios; for
//     reference, also a bare reply whose handler sits in an isolated world
//     behind a minimal relay, as the shell's handler sits behind its bridge;
//   page-call arguments: for five shapes of arguments, the page API's `invoke`
//     up to the moment its call leaves the page (the check, the JSON text and
//     the call's framing; a listener in the page stops the call there, so the
//     channel's own cost is left out) against a bare JSON.stringify of the
//     same arguments, interleaved in one page, with the median of the
//     per-round ratios.
// The driver (no arguments) starts Xvfb and runs this program in each mode.

#include "platform/shell/shell.hpp"
#include "src/config/app_context.hpp"
#include "src/config/designer_url.hpp"
#include "src/context_thread.hpp"
#include "src/db/db.hpp"
#include "src/router.hpp"
#include "src/setup.hpp"
#include "tests/support/gui/gui_harness.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace panelwright::config {
// Nothing may leave the machine: the set-up hook's navigation points at a
// closed loopback port.
std::string_view designer_url() { return "https://localhost:1/"; }
}  // namespace panelwright::config

namespace {

using namespace panelwright;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 200;
constexpr int kCalls = 300;
constexpr int kBatches = 10;

// The page's measuring loop; `call()` is one round trip, `done(us)` reports.
std::string loop_script(const char* call, const char* done) {
  return std::string(
             "(async () => { if (window.top !== window) return;"
             "await new Promise((r) => addEventListener('load', r));"
             "const call = () => ") +
         call + ";for (let i = 0; i < " + std::to_string(kWarmUp) +
         "; ++i) await call();"
         "const t0 = performance.now();"
         "for (let i = 0; i < " +
         std::to_string(kCalls) + "; ++i) await call();const us = (performance.now() - t0) * 1000 / " +
         std::to_string(kCalls) + ";" + done + "; })();";
}

// The steady clock is the system's monotonic clock, the same in every process,
// so a child's reading can be set against the driver's.
long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

[[noreturn]] void finish(const std::string& line) {
  std::cout << line << std::endl;
  std::fflush(nullptr);
  _exit(0);
}

shell::Context bench_context(std::vector<std::string_view> scripts) {
  auto built = config::build_context();
  if (!built) finish("error: context");
  auto context = std::move(*built);
  context.page_scripts.insert(context.page_scripts.end(), scripts.begin(), scripts.end());
  return context;
}

void finish_on_first_load(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_FINISHED) finish("loaded_at_us " + std::to_string(now_us()));
                   }),
                   nullptr);
}

int startup_ours() {
  shell::Builder builder;
  builder.setup([](shell::App& app) -> std::expected<void, std::string> {
    auto done = on_setup(app);
    if (!done || !app.state()->get<db::DatabasePool>()) finish("error: set-up");
    auto* main = app.window("main");
    if (!main || !main->web_view()) finish("error: no main window");
    // The set-up hook has run to completion, so the database is ready before
    // the first page can finish loading.
    finish_on_first_load(main->web_view());
    return {};
  });
  std::optional<std::expected<config::AppContext, config::ContextError>> built;
  if (!run_on_context_thread([&] { built.emplace(config::build_context()); }) || !built || !*built) return 1;
  auto status = builder.run(std::move(**built));
  return status ? 0 : 1;
}

// ---- the bare WebKitGTK program ----

const char* kBarePage = "<!doctype html><html><body>bare</body></html>";

void serve_bare(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream =
      g_memory_input_stream_new_from_data(kBarePage, static_cast<gssize>(std::strlen(kBarePage)), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(std::strlen(kBarePage)));
  webkit_uri_scheme_response_set_content_type(response, "text/html");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

WebKitWebView* bare_window(WebKitUserContentManager* ucm) {
  auto home = std::string(std::getenv("HOME"));
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (home + "/data").c_str(), "base-cache-directory", (home + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  webkit_web_context_register_uri_scheme(context, "bare", serve_bare, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "bare://localhost/index.html");
  return view;
}

int startup_bare() {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  finish_on_first_load(bare_window(webkit_user_content_manager_new()));
  gtk_main();
  return 1;
}

gboolean bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  auto call = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (call.is_object() && call.contains("report")) finish("per_call_us " + call["report"].dump());
  std::string answer = "Hello, " + call["args"]["name"].get<std::string>() + "!";
  JSCValue* out = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, out);
  g_object_unref(out);
  return TRUE;
}

// The handler's promise resolves in an isolated world; this relay carries
// calls and answers between it and the page as DOM events, the least that an
// isolated handler needs.
constexpr const char* kRelayWorld = "relay";
constexpr const char* kRelay =
    "addEventListener('bare-call', (e) => { const t = e.detail; const c = t.indexOf('\\n');"
    "window.webkit.messageHandlers.bare.postMessage(t.slice(c + 1)).then((a) =>"
    "dispatchEvent(new CustomEvent('bare-answer', { detail: `${t.slice(0, c)}\\n${a}` }))); });";
constexpr const char* kRelayCall =
    "const relayed = new Map(); let relayId = 0;"
    "addEventListener('bare-answer', (e) => { const c = e.detail.indexOf('\\n'); const id = Number(e.detail.slice(0, "
    "c));"
    "const done = relayed.get(id); relayed.delete(id); done(e.detail.slice(c + 1)); });"
    "const relay = (text) => new Promise((done) => { const id = ++relayId; relayed.set(id, done);"
    "dispatchEvent(new CustomEvent('bare-call', { detail: `${id}\\n${text}` })); });";

// With `isolated`, the handler lives in an isolated world behind the relay, as
// the shell's does behind its bridge.
int greet_bare(bool isolated) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", isolated ? kRelayWorld : nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(bare_message), nullptr);
  std::string script;
  if (isolated) {
    WebKitUserScript* relay =
        webkit_user_script_new_for_world(kRelay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kRelayWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, relay);
    webkit_user_script_unref(relay);
    script = std::string(kRelayCall) + loop_script("relay(JSON.stringify({cmd: 'greet', args: {name: 'Ada'}}))",
                                                   "relay(JSON.stringify({report: us}))");
  } else {
    script = loop_script(
        "window.webkit.messageHandlers.bare.postMessage(JSON.stringify({cmd: 'greet', args: {name: 'Ada'}}))",
        "window.webkit.messageHandlers.bare.postMessage(JSON.stringify({report: us}))");
  }
  WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, user);
  bare_window(ucm);
  gtk_main();
  return 1;
}

int greet_ours() {
  static const std::string script = loop_script("window.__PANELWRIGHT__.core.invoke('greet', {name: 'Ada'})",
                                                "window.__PANELWRIGHT__.core.invoke('bench_report', {us})");
  shell::Builder builder;
  builder.invoke_handler([](ipc::InvokeRequest request) {
    if (request.command == "bench_report") finish("per_call_us " + std::get<json::Value>(request.payload)["us"].dump());
    return route_command(std::move(request));
  });
  auto status = builder.run(bench_context({script}));
  return status ? 0 : 1;
}

// The arguments' shapes; each `make()` runs once, and every round measures
// both sides on the same value.
constexpr const char* kArgsScript = R"JS(
(async () => {
  if (window.top !== window) return;
  await new Promise((r) => addEventListener('load', r));
  const api = window.__PANELWRIGHT__;
  let holding = false;
  addEventListener('__panelwright_invoke__', (e) => { if (holding) e.stopImmediatePropagation(); }, true);
  const nest = (n, inner) => { let v = inner; for (let i = 0; i < n; ++i) v = [v]; return v; };
  const cases = [
    ['200,000 empty objects inside 505 nested arrays', () => ({ a: nest(505, Array.from({ length: 200000 }, () => ({}))) })],
    ['200 chains of 500 nested objects', () => {
      const chains = [];
      for (let j = 0; j < 200; ++j) { let v = {}; for (let i = 0; i < 499; ++i) v = { a: v }; chains.push(v); }
      return { chains };
    }],
    ['100,000 small objects {i} in one array', () => ({ list: Array.from({ length: 100000 }, (_, i) => ({ i })) })],
    ['10,000 plate records', () => ({ plates: Array.from({ length: 10000 }, (_, i) => ({
      id: i, name: `plate ${i}`, host: `plate-${i}.local`, size_name: '480x320', hasp_theme: 'dark',
      primary_color: '#ff0000', secondary_color: '#00ff00', user: 'admin', pass: 'pw', width: 480, height: 320,
      ftp_user: 'ftp', ftp_pass: 'pw', font_sizes: '12,16,24' })) })],
    ['one 4 MiB text', () => ({ text: 'x'.repeat(4 * 1024 * 1024) })],
  ];
  const rounds = 21;
  const report = [];
  for (const [name, make] of cases) {
    const args = make();
    const ours = [], bare = [], ratios = [];
    // The page's clock ticks in whole milliseconds: each reading covers as
    // many runs as make some 50 ms on the bare side, the same on both sides.
    let times = 1;
    const timeOurs = () => {
      const t0 = performance.now();
      for (let i = 0; i < times; ++i) api.core.invoke('bench_args', args);
      return (performance.now() - t0) / times;
    };
    const timeBare = () => {
      const t0 = performance.now();
      for (let i = 0; i < times; ++i) JSON.stringify(args);
      return (performance.now() - t0) / times;
    };
    holding = true;
    timeOurs();
    times = Math.max(1, Math.ceil(50 / Math.max(timeBare(), 0.01)));
    timeOurs(); timeBare();
    for (let r = 0; r < rounds; ++r) {
      // Each side goes first in every other round.
      let o, b;
      if (r % 2) { o = timeOurs(); b = timeBare(); } else { b = timeBare(); o = timeOurs(); }
      ours.push(o); bare.push(b); ratios.push(o / b);
    }
    holding = false;
    const median = (v) => v.slice().sort((x, y) => x - y)[v.length >> 1];
    report.push({ name, times, ours: median(ours), bare: median(bare), ratio: median(ratios) });
  }
  api.core.invoke('bench_report', { report });
})();
)JS";

int args_ours() {
  static int leaked = 0;
  shell::Builder builder;
  builder.invoke_handler([](ipc::InvokeRequest request) -> ipc::Unclaimed {
    if (request.command == "bench_args") ++leaked;
    if (request.command != "bench_report") return request;
    std::string out;
    for (const auto& row : std::get<json::Value>(request.payload)["report"]) {
      char line[256];
      std::snprintf(line, sizeof line,
                    "  %s: invoke %.2f ms | JSON.stringify %.2f ms | ratio %.2f (target <= 4; %d runs a reading)\n",
                    row["name"].get<std::string>().c_str(), row["ours"].get<double>(), row["bare"].get<double>(),
                    row["ratio"].get<double>(), row["times"].get<int>());
      out += line;
    }
    if (leaked) out += "error: " + std::to_string(leaked) + " measured calls reached the native side\n";
    finish(out);
  });
  auto status = builder.run(bench_context({kArgsScript}));
  return status ? 0 : 1;
}

// ---- the driver ----

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs this program in `mode`; gives the time from the spawn to the end of the
// child, and its standard output in `line`.
std::optional<double> run_mode(const std::string& display, const std::string& mode, std::string* line,
                               Clock::time_point* spawned = nullptr) {
  testing::TempDir home{"pw-bench"};
  auto env = testing::fresh_env(home.path(), display);
  auto out = home.path() / "out", err = home.path() / "err";
  auto t0 = Clock::now();
  if (spawned) *spawned = t0;
  auto child = testing::Child::spawn({"/proc/self/exe", mode}, env, out, err);
  if (!child) return std::nullopt;
  auto status = child->wait(std::chrono::seconds(120));
  auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  auto text = testing::read_file(out);
  if (!status || *status != 0 || text.find("error") != std::string::npos) {
    std::cerr << mode << " failed (status " << (status ? std::to_string(*status) : std::string("none")) << "): " << text
              << testing::read_file(err) << "\n";
    return std::nullopt;
  }
  if (line) *line = text;
  return elapsed;
}

int drive() {
  testing::Xvfb xvfb;
  if (auto started = xvfb.start(); !started) {
    std::cerr << started.error() << "\n";
    return 1;
  }
  constexpr int kRuns = 9;
  // From the spawn to the child's own reading at its first load-finished: the
  // child's exit is not part of start-up.
  auto until_loaded = [&](const std::string& mode) -> std::optional<double> {
    std::string line;
    Clock::time_point spawned;
    if (!run_mode(xvfb.display(), mode, &line, &spawned)) return std::nullopt;
    auto at = line.find("loaded_at_us ");
    if (at == std::string::npos) return std::nullopt;
    auto us = std::stoll(line.substr(at + 13)) -
              std::chrono::duration_cast<std::chrono::microseconds>(spawned.time_since_epoch()).count();
    return us / 1000.0;
  };
  std::vector<double> ours, bare;
  for (int i = 0; i < kRuns; ++i) {
    if (auto t = until_loaded("startup-ours")) ours.push_back(*t);
    if (auto t = until_loaded("startup-bare")) bare.push_back(*t);
  }
  std::printf(
      "start-up to first page load (median of %d, ms): ours, database ready %.1f | bare %.1f | "
      "ratio %.2f (target <= 1.2)\n",
      kRuns, median(ours), median(bare), median(ours) / median(bare));

  auto per_call = [&](const std::string& mode) -> std::optional<double> {
    std::string line;
    if (!run_mode(xvfb.display(), mode, &line)) return std::nullopt;
    auto at = line.find("per_call_us ");
    if (at == std::string::npos) return std::nullopt;
    return std::stod(line.substr(at + 12));
  };
  std::vector<double> greet, raw, isolated, ratios, isolated_ratios;
  for (int i = 0; i < kBatches; ++i) {
    auto g = per_call("greet-ours");
    auto b = per_call("greet-bare");
    auto r = per_call("greet-bare-isolated");
    if (!g || !b || !r) continue;
    greet.push_back(*g);
    raw.push_back(*b);
    isolated.push_back(*r);
    ratios.push_back(*g / *b);
    isolated_ratios.push_back(*g / *r);
  }
  std::printf(
      "round trip (%zu batches of %d sequential calls, medians, us/call): greet %.1f | bare reply %.1f | "
      "batch ratio %.2f (target <= 1.2)\n",
      ratios.size(), kCalls, median(greet), median(raw), median(ratios));
  std::printf(
      "  for reference, a bare reply from an isolated world through a relay: %.1f us/call | "
      "batch ratio greet/it %.2f\n",
      median(isolated), median(isolated_ratios));

  std::string args_line;
  if (!run_mode(xvfb.display(), "args-ours", &args_line)) return 1;
  std::printf("page-call arguments (%s rounds, medians): invoke up to the hand-off against JSON.stringify\n%s", "21",
              args_line.c_str());
  return ratios.size() == static_cast<std::size_t>(kBatches) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "startup-ours") return startup_ours();
  if (mode == "startup-bare") return startup_bare();
  if (mode == "greet-ours") return greet_ours();
  if (mode == "greet-bare") return greet_bare(false);
  if (mode == "greet-bare-isolated") return greet_bare(true);
  if (mode == "args-ours") return args_ours();
  return drive();
}
