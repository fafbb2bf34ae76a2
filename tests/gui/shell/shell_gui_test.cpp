// The shell itself in a real window under Xvfb, with a test page script, a test
// gate and a test invoke handler: the local content scheme, payload kinds,
// the arguments the page API refuses, answers from other threads, events,
// refusals and late answers, and the events' memory given back when a window
// closes with events waiting for its page.

#include "platform/shell/channel.hpp"
#include "platform/shell/shell.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/gui/gui_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <glib-object.h>
#include <glib.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using namespace panelwright;
using Json = nlohmann::json;

// Runs in the page world of every top frame after the page API.
constexpr std::string_view kTestScript = R"JS(
(() => {
  if (window.top !== window) return;
  const api = window.__PANELWRIGHT__;
  const invoke = api.core.invoke;
  const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({
    ok: false, error: error instanceof Error ? `${error.name}: ${error.message}` : error }));
  if (location.pathname === '/aux.html') {
    window.addEventListener('load', () => { invoke('hold', {}); });
    return;
  }
  window.addEventListener('load', async () => {
    const r = {};
    r.url = location.href;
    r.body = document.body ? document.body.innerText : null;
    for (const path of ['/sub/missing', '/']) {
      const response = await fetch(path);
      r[`fetch ${path}`] = { status: response.status, text: await response.text() };
    }
    r.context = await settle(invoke('context', {}));
    r.bytes = await settle(invoke('bytes', new Uint8Array([0, 1, 255])));
    r.buffer = await settle(invoke('bytes', new Uint8Array([7, 8, 9, 10]).subarray(1, 3)));
    r.emptyBytes = await settle(invoke('bytes', new ArrayBuffer(0)));
    r.echo = await settle(invoke('echo', { a: [1, 'x', null, { b: -0.5 }], u: 'h\u00e9\u2603' }));
    r.noArgs = await settle(invoke('echo'));
    const cyclic = {}; cyclic.self = cyclic;
    r.cyclic = await settle(invoke('echo', cyclic));
    r.fn = await settle(invoke('echo', { f: () => 1 }));
    r.bigint = await settle(invoke('echo', { n: 10n }));
    // A cycle below the top and a function deep down are named by their path;
    // an object reached twice without a cycle is sent.
    const inner = { b: {} }; inner.b.back = inner;
    r.deepCycle = await settle(invoke('echo', { a: inner }));
    r.deepFn = await settle(invoke('echo', { a: [1, { f: () => 1 }] }));
    const shared = { x: 1 };
    r.shared = await settle(invoke('echo', { p: shared, q: [shared] }));
    // toJSON runs once per place, with its key, as JSON.stringify calls it.
    const keys = [];
    const keyed = { toJSON(key) { keys.push(key); return { key }; } };
    r.toJSON = await settle(invoke('echo', { k: keyed, l: [keyed] }));
    r.toJSONKeys = keys;
    // A function under the key toJSON is how an object is written: an object
    // whose toJSON gives the object itself is sent as its other members.
    r.toJSONSelf = await settle(invoke('echo', {
      y: { toJSON() { return this; }, n: 1 },
      z: { toJSON() { return { toJSON() { return 0; }, m: 2 }; } },
    }));
    r.later = await settle(invoke('later', {}));
    r.many = await Promise.all(Array.from({ length: 50 }, (_, i) => invoke('later_echo', { i })));
    r.fail = await settle(invoke('fail', {}));
    r.unknown = await settle(invoke('nope', {}));
    r.refused = await settle(invoke('refuse_me', {}));
    r.plugin = await settle(invoke('plugin:demo|ping', { x: 1 }));
    r.pluginUnknown = await settle(invoke('plugin:demo|nope', {}));
    r.noSet = await settle(invoke('plugin:nosuch|title', {}));
    r.appVersion = await settle(api.app.getVersion());
    r.badEventName = await settle(api.event.emit('bad name', null));
    r.nativeEvent = await new Promise((resolve) => {
      api.event.listen('native-tick', (e) => resolve(e.payload)).then(() => invoke('emit_from_thread', {}));
      setTimeout(() => resolve('timeout'), 5000);
    });
    let seen = 0;
    const stop = await api.event.listen('twice', () => { seen += 1; });
    await api.event.emit('twice', 1);
    await new Promise((resolve) => setTimeout(resolve, 200));
    await stop();
    await api.event.emit('twice', 2);
    await new Promise((resolve) => setTimeout(resolve, 200));
    r.afterUnlisten = seen;
    // A burst of events: every one arrives, in order, with its payload intact.
    // `calls` counts the calls into the page: handlers of one call run before
    // any microtask that they queue.
    const burst = (command, n) => new Promise((resolve) => {
      const got = [];
      const calls = new Set();
      let call = 0, queued = false, stop = null;
      const finish = () => {
        clearTimeout(timer);
        if (stop) stop();
        resolve({ count: got.length, inOrder: got.every((p, i) => p.i === i),
          intact: got.every((p) => p.s === 'a\nb\u2603"\u2603'), calls: calls.size });
      };
      const timer = setTimeout(finish, 30000);
      api.event.listen('burst', (e) => {
        if (!queued) { queued = true; queueMicrotask(() => { queued = false; call += 1; }); }
        calls.add(call);
        got.push(e.payload);
        if (got.length === n) finish();
      }).then((unlisten) => { stop = unlisten; return invoke(command, { n }); });
    });
    r.burstFromThread = await burst('burst_from_thread', 20000);
    r.burstInOneTurn = await burst('burst_in_one_turn', 500);
    // Calls written by hand, past the page API: `text` is what the page API
    // would send after the call's number. Gives the answer ("1" or "0" and the
    // JSON text) or null when none came within the wait.
    let rawId = 900000;
    const raw = (text) => new Promise((resolve) => {
      const id = rawId++;
      const onAnswer = (e) => {
        if (typeof e.detail !== 'string' || !e.detail.startsWith(`${id}\n`)) return;
        done(e.detail.slice(`${id}\n`.length));
      };
      const timer = setTimeout(() => done(null), 1500);
      const done = (answer) => {
        clearTimeout(timer);
        window.removeEventListener('__panelwright_answer__', onAnswer);
        resolve(answer);
      };
      window.addEventListener('__panelwright_answer__', onAnswer);
      window.dispatchEvent(new CustomEvent('__panelwright_invoke__', { detail: `${id}\n${text}` }));
    });
    const key = window.__PANELWRIGHT_METADATA__.invokeKey;
    r.wrongKey = await raw(`not-${key}\n"counted"\na{}`);
    r.noKey = await raw(`\n"counted"\na{}`);
    r.rightKey = await raw(`${key}\n"counted"\na{}`);
    r.malformed = await raw(`${key}\n"counted"\na{"x":`);
    r.countedCalls = await invoke('counted_calls', {});
    // Arguments nested deeper than the native side reads are refused with a
    // text, through the page API and past it, and reach no command.
    const nest = (n, inner = 0) => { let v = inner; for (let i = 0; i < n; ++i) v = [v]; return v; };
    r.deepEdge = await settle(invoke('deep', { a: nest(511) }));
    r.deepOver = await settle(invoke('deep', { a: nest(512) }));
    // The levels counted are those of the JSON text: a Date is a string, an
    // object with toJSON is what toJSON returns.
    r.deepDate = await settle(invoke('deep', { a: nest(511, new Date(0)) }));
    r.deepDateOver = await settle(invoke('deep', { a: nest(512, new Date(0)) }));
    r.deepNumberObject = await settle(invoke('deep', { a: nest(511, new Number(5)) }));
    r.deepToJSON = await settle(invoke('deep', { a: { toJSON: () => nest(511) } }));
    r.deepToJSONOver = await settle(invoke('deep', { a: nest(510, { toJSON: () => [[0]] }) }));
    r.deepToJSONFar = await settle(invoke('deep', { a: { toJSON: () => nest(70000) } }));
    r.deepApi = await settle(invoke('deep', { a: nest(70000) }));
    // Wide and deep at once: 2000 objects at the last level allowed, then one
    // level more, and each refusal named by its path under 300 levels.
    const wide = (last) => {
      const list = Array.from({ length: 2000 }, () => ({}));
      if (last !== undefined) list.push(last);
      return list;
    };
    const ring = { w: wide(), self: null };
    ring.self = ring;
    r.wideEdge = await settle(invoke('deep', { a: nest(509, wide()) }));
    r.wideOver = await settle(invoke('deep', { a: nest(509, wide([{}])) }));
    r.wideDates = await settle(invoke('deep', { a: nest(510, Array(2000).fill(new Date(0))) }));
    r.wideDatesOver = await settle(invoke('deep', { a: nest(510, [...Array(2000).fill(new Date(0)), [[]]]) }));
    r.wideFunction = await settle(invoke('deep', { a: nest(300, wide({ f: () => 1 })) }));
    r.wideSymbol = await settle(invoke('deep', { a: nest(300, wide({ s: Symbol('s') })) }));
    r.wideBigint = await settle(invoke('deep', { a: nest(300, wide({ n: 1n })) }));
    r.wideCycle = await settle(invoke('deep', { a: nest(300, ring) }));
    r.wideCycleDated = await settle(invoke('deep', { d: new Date(0), a: nest(300, ring) }));
    // The ring's first member reaches level 513 before the ring closes.
    r.wideCycleOver = await settle(invoke('deep', { a: nest(510, ring) }));
    r.deepRaw = await raw(`${key}\n"deep"\na${'['.repeat(70000)}${']'.repeat(70000)}`);
    r.deepRawInString = await raw(`${key}\n"deep"\na["${'['.repeat(70000)}"]`);
    r.deepCalls = await invoke('deep_calls', {});
    r.echoCalls = await invoke('echo_calls', {});
    invoke('done', r);
  });
})();
)JS";

// Refuses only refuse_me, with the same text the page receives. Every other call, plugin commands
// included, is let through.
class TestGate final : public ipc::Gate {
 public:
  std::optional<std::string> refuse(const ipc::CallContext&, std::string_view command) const override {
    if (command == "refuse_me") return "Command refuse_me not allowed by ACL";
    return std::nullopt;
  }
};

// Answers only ping. Any other command is handed back unclaimed, which the page sees as "Command
// nope not found".
class DemoPlugin final : public ipc::Plugin {
 public:
  std::string name() const override { return "demo"; }
  ipc::Unclaimed handle(std::string_view command, ipc::InvokeRequest request) override {
    // Returning the request leaves it unclaimed; kTaken tells the caller the plugin answered.
    if (command != "ping") return request;
    request.responder.resolve("\"pong\"");
    return ipc::kTaken;
  }
};

// Two windows come from one definition: main at the default URL, which the page reports as
// index.html, and aux at aux.html, whose page makes a hold call on load. The version set here is
// what app.getVersion returns. The page API script is listed first because the test script reads
// window.__PANELWRIGHT__.
shell::Context test_context() {
  shell::Context c;
  c.config.identifier = "com.panelwright.test";
  shell::WindowDefinition main;
  main.label = "main";
  main.title = "shell test";
  main.width = 640;
  main.height = 480;
  shell::WindowDefinition aux = main;
  aux.label = "aux";
  aux.title = "aux";
  aux.url.value = "aux.html";
  c.config.windows = {main, aux};
  c.package.name = "shelltest";
  c.package.version = *shell::parse_semver("1.2.3-rc.1");
  // The test gate decides which commands are refused.
  c.authority = std::make_shared<TestGate>();
  c.page_scripts = {shell::page_api_script(), kTestScript};
  return c;
}

// One display for the whole process: GTK stays connected to the first one.
struct Environment {
  panelwright::testing::TempDir home{"pw-shell-gui"};
  panelwright::testing::Xvfb xvfb;
  bool ready = false;
  // The variables are set before any GTK call. XDG_DATA_HOME makes app_data_dir become
  // home/data/<identifier>, which setup checks.
  Environment() {
    // If Xvfb fails to start, `ready` stays false and each test's ASSERT stops it.
    if (!xvfb.start()) return;
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ready = true;
  }
};

// A function-local static is built on the first call only, so every test in the process shares one
// display and one home.
Environment& environment() {
  static Environment env;
  return env;
}

// Runs the shell with the main and aux windows while the test script drives calls and sends all
// results to `done`. On `done`, aux closes, its held call is answered late from a thread, and main
// closes 300 ms later. The run must then return status 0 with every result as expected.
TEST(Shell, PageCallsThroughTheInvokeChannel) {
  auto& env = environment();
  ASSERT_TRUE(env.ready);

  Json result;
  // Each worker thread is joined after run returns.
  std::vector<std::thread> threads;
  std::atomic<int> echo_calls{0};
  // Changed only by the invoke handler; the page reads them back through counted_calls and
  // deep_calls.
  int counted_calls = 0, deep_calls = 0;
  // The responder of the aux page's hold call, kept unanswered until `done`.
  std::optional<ipc::Responder> held;
  // later_echo responders with their index, collected until all fifty have arrived.
  std::vector<std::pair<ipc::Responder, int>> echoes;
  bool setup_ran = false;
  shell::App* app = nullptr;

  shell::Builder builder;
  builder.plugin(std::make_shared<DemoPlugin>());
  builder.setup([&](shell::App& a) -> std::expected<void, std::string> {
    setup_ran = true;
    // Kept for the `done` branch, which closes windows through it.
    app = &a;
    EXPECT_NE(a.window("main"), nullptr);
    EXPECT_NE(a.window("aux"), nullptr);
    EXPECT_EQ(a.window("other"), nullptr);
    EXPECT_EQ(a.app_data_dir().value(), env.home.path() / "data" / "com.panelwright.test");
    EXPECT_EQ(a.window("main")->inner_size(), std::make_pair(640, 480));
    // Give up after a bounded time whatever the page does.
    g_timeout_add_seconds(
        60,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<shell::App*>(data)->window("main");
          if (w) w->close();
          return G_SOURCE_REMOVE;
        },
        &a);
    return {};
  });
  // Unmatched commands fall through to `return req`, which leaves them unclaimed. Each branch that
  // handles a command returns kTaken, whether it answers now, later or never.
  builder.invoke_handler([&](ipc::InvokeRequest req) -> ipc::Unclaimed {
    if (req.command == "context") {
      // `state` is reported only as whether a state pointer is present.
      Json c = {{"window", req.context.window_label}, {"webview", req.context.webview_label},
                {"url", req.context.origin_url},      {"local", req.context.local},
                {"top", req.context.top_frame},       {"state", req.context.state != nullptr}};
      req.responder.resolve(c.dump());
    } else if (req.command == "bytes") {
      // Binary arguments arrive as the Bytes alternative of the payload; anything else is
      // rejected.
      const auto* bytes = std::get_if<panelwright::json::Bytes>(&req.payload);
      if (!bytes) {
        req.responder.reject("not bytes");
      } else {
        // Written as a JSON array of numbers, as the checks below expect.
        req.responder.resolve(Json(*bytes).dump());
      }
    } else if (req.command == "echo") {
      // Counts only calls whose arguments got past the page API.
      ++echo_calls;
      req.responder.resolve(std::get<Json>(req.payload).dump());
    } else if (req.command == "counted") {
      // Reached only through raw calls; its count must end at 1.
      ++counted_calls;
      req.responder.resolve("true");
    } else if (req.command == "counted_calls") {
      req.responder.resolve(std::to_string(counted_calls));
    } else if (req.command == "deep") {
      ++deep_calls;
      req.responder.resolve("true");
    } else if (req.command == "deep_calls") {
      req.responder.resolve(std::to_string(deep_calls));
    } else if (req.command == "echo_calls") {
      req.responder.resolve(std::to_string(echo_calls.load()));
    } else if (req.command == "later") {
      // The responder is copied into the thread and answered 50 ms later, off the main loop.
      threads.emplace_back([r = req.responder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        r.resolve("\"from another thread\"");
      });
    } else if (req.command == "later_echo") {
      // Held until all fifty are in, then answered from another thread, last
      // first: each answer has to find its own call.
      echoes.emplace_back(req.responder, std::get<Json>(req.payload)["i"].get<int>());
      // On the fiftieth call, the responders move into one thread that answers them in reverse
      // order.
      if (echoes.size() == 50) {
        threads.emplace_back([answers = std::move(echoes)] {
          for (auto it = answers.rbegin(); it != answers.rend(); ++it) it->first.resolve(std::to_string(it->second));
        });
      }
    } else if (req.command == "fail") {
      req.responder.reject("it failed");
    } else if (req.command == "emit_from_thread") {
      // The emit function is copied into the thread. The page registered its listener before
      // making this call, so the event has somewhere to go.
      auto emit = req.context.emit;
      threads.emplace_back([emit] { emit("native-tick", R"({"n":1})"); });
      req.responder.resolve("null");
    } else if (req.command == "burst_from_thread" || req.command == "burst_in_one_turn") {
      auto n = std::get<Json>(req.payload)["n"].get<int>();
      // The payload mixes JSON escapes with raw UTF-8 bytes. It matches the page's `intact` check
      // only if it passes through the channel unaltered.
      auto send = [emit = req.context.emit, n] {
        for (int i = 0; i < n; ++i)
          emit("burst", "{\"i\":" + std::to_string(i) +
                            R"(,"s":"a\nb\u2603\")"
                            "\xe2\x98\x83"
                            R"("})");
      };
      if (req.command == "burst_from_thread") {
        threads.emplace_back(send);
      } else {
        // Emitted inside this handler, so the page must receive all 500 in a single call into it
        // (calls 1).
        send();  // all of them ready before the main loop turns again
      }
      req.responder.resolve("null");
    } else if (req.command == "hold") {
      // Left unanswered on purpose, so a call is still waiting when aux closes.
      held = req.responder;
    } else if (req.command == "done") {
      result = std::get<Json>(req.payload);
      req.responder.resolve("null");
      // The aux window goes first; its held call is answered after it has gone,
      // from another thread, while the main window still runs.
      app->window("aux")->close();
      // `held` is copied when the thread is created. If no hold call arrived, nothing is answered.
      threads.emplace_back([held] {
        if (held) held->resolve("\"too late\"");
      });
      // Gives the late answer 300 ms before main closes and run returns.
      g_timeout_add(
          300,
          [](gpointer data) -> gboolean {
            static_cast<shell::App*>(data)->window("main")->close();
            return G_SOURCE_REMOVE;
          },
          app);
    } else {
      return req;
    }
    return ipc::kTaken;
  });

  // run blocks until every window has closed.
  auto status = builder.run(test_context());
  // Joined before any ASSERT can return early; destroying a joinable std::thread would call
  // std::terminate.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(setup_ran);
  SCOPED_TRACE(result.dump(1));
  // Still null if the page never called `done`, for example after the 60-second timeout.
  ASSERT_TRUE(result.is_object()) << "the page never finished";

  // No assets exist, so the page body and each fetch get the scheme's "asset not found" text with
  // status 500. The path "/" maps to an empty asset name.
  EXPECT_EQ(result["url"], "panelwright://localhost/index.html");
  EXPECT_EQ(result["body"], "asset not found: index.html");
  EXPECT_EQ(result["fetch /sub/missing"], Json::parse(R"({"status":500,"text":"asset not found: sub/missing"})"));
  EXPECT_EQ(result["fetch /"], Json::parse(R"({"status":500,"text":"asset not found: "})"));
  EXPECT_EQ(result["context"]["value"], Json::parse(R"({"window":"main","webview":"main",
      "url":"panelwright://localhost/index.html","local":true,"top":true,"state":true})"));
  EXPECT_EQ(result["bytes"]["value"], Json::parse("[0,1,255]"));
  // subarray(1, 3) of [7, 8, 9, 10] is [8, 9]: only the view's bytes are sent, not the whole
  // buffer.
  EXPECT_EQ(result["buffer"]["value"], Json::parse("[8,9]"));
  EXPECT_EQ(result["emptyBytes"]["value"], Json::parse("[]"));
  EXPECT_EQ(result["echo"]["value"], Json::parse(R"({"a":[1,"x",null,{"b":-0.5}],"u":"h\u00e9\u2603"})"));
  // invoke without arguments sends an empty object.
  EXPECT_EQ(result["noArgs"]["value"], Json::object());
  for (auto key : {"cyclic", "fn", "bigint"}) {
    EXPECT_FALSE(result[key]["ok"]) << key;
    EXPECT_TRUE(result[key].value("error", std::string()).starts_with("TypeError")) << key;
  }
  EXPECT_EQ(result["deepCycle"]["error"], "TypeError: argument args.a.b.back refers to itself and cannot be sent");
  EXPECT_EQ(result["deepFn"]["error"], "TypeError: argument args.a.1.f is a function and cannot be sent");
  // An object reached twice without a cycle is written out at both places.
  EXPECT_EQ(result["shared"]["value"], Json::parse(R"({"p":{"x":1},"q":[{"x":1}]})"));
  // toJSON receives "k" for the member and "0" as a string for the array index.
  EXPECT_EQ(result["toJSON"]["value"], Json::parse(R"({"k":{"key":"k"},"l":[{"key":"0"}]})"));
  EXPECT_EQ(result["toJSONKeys"], Json::parse(R"(["k","0"])"));
  EXPECT_EQ(result["toJSONSelf"]["value"], Json::parse(R"({"y":{"n":1},"z":{"m":2}})"));
  // Of the ten echo calls, only echo, noArgs, shared, toJSON and toJSONSelf pass the page API.
  EXPECT_EQ(result["echoCalls"], 5) << "refused arguments must never reach the native side";
  EXPECT_EQ(result["later"]["value"], "from another thread");
  Json many = Json::array();
  for (int i = 0; i < 50; ++i) many.push_back(i);
  // Answers come back last first, yet each promise still gets its own index, 0 to 49.
  EXPECT_EQ(result["many"], many);
  EXPECT_EQ(result["fail"]["error"], "it failed");
  EXPECT_EQ(result["unknown"]["error"], "Command nope not found");
  EXPECT_EQ(result["refused"]["error"], "Command refuse_me not allowed by ACL");
  EXPECT_EQ(result["plugin"]["value"], "pong");
  // An unknown plugin command gets the same "not found" text as an unknown plain command.
  EXPECT_EQ(result["pluginUnknown"]["error"], "Command nope not found");
  EXPECT_EQ(result["noSet"]["error"], "plugin nosuch not found");
  EXPECT_EQ(result["appVersion"]["value"], "1.2.3-rc.1");
  EXPECT_FALSE(result["badEventName"]["ok"]);
  EXPECT_EQ(result["nativeEvent"], Json::parse(R"({"n":1})"));
  // The emit after `stop()` is not seen, so the count stays at 1.
  EXPECT_EQ(result["afterUnlisten"], 1);
  // A call without this run's key is never answered and reaches no command;
  // the same call with the key is answered.
  EXPECT_EQ(result["wrongKey"], nullptr);
  EXPECT_EQ(result["noKey"], nullptr);
  // Carries the right key but truncated JSON, and gets no answer either.
  EXPECT_EQ(result["malformed"], nullptr);
  // "1" marks success, followed by the resolved JSON text.
  EXPECT_EQ(result["rightKey"], "1true");
  // Only the rightKey call reached the counted command.
  EXPECT_EQ(result["countedCalls"], 1);
  // { a: nest(511) } is one object holding 511 arrays, 512 levels, and is accepted. nest(512)
  // makes 513 levels and is refused.
  const std::string too_deep = "the arguments of command `deep` nest deeper than 512 levels";
  EXPECT_EQ(result["deepEdge"]["value"], true);
  EXPECT_EQ(result["deepOver"]["error"], too_deep);
  // A Date counts as a string and a Number object as a number. The toJSON result replaces the
  // object: 1 + 511 = 512 levels.
  for (auto key : {"deepDate", "deepNumberObject", "deepToJSON"}) EXPECT_EQ(result[key]["value"], true) << key;
  // deepToJSONOver is 1 + 510 + 2 = 513 levels; deepDateOver is 1 + 512 = 513.
  for (auto key : {"deepDateOver", "deepToJSONOver", "deepToJSONFar"}) EXPECT_EQ(result[key]["error"], too_deep) << key;
  EXPECT_EQ(result["deepApi"]["error"], too_deep);
  // A raw call over the limit is answered: "0" marks a refusal, followed by the error as a JSON
  // string.
  EXPECT_EQ(result["deepRaw"], "0" + Json(too_deep).dump());
  // Brackets inside a string are not nesting.
  EXPECT_EQ(result["deepRawInString"], "1true");
  // wideEdge: args at 1, nest(509) at 2 to 510, the list at 511, its objects at 512. wideOver's
  // extra [{}] puts {} at 513.
  for (auto key : {"wideEdge", "wideDates"}) EXPECT_EQ(result[key]["value"], true) << key;
  for (auto key : {"wideOver", "wideDatesOver", "wideCycleOver"}) EXPECT_EQ(result[key]["error"], too_deep) << key;
  // The path has one ".0" segment per nested array. The offending member sits at index 2000, after
  // the 2000 empty objects.
  std::string under = "args.a";
  for (int i = 0; i < 300; ++i) under += ".0";
  EXPECT_EQ(result["wideFunction"]["error"],
            "TypeError: argument " + under + ".2000.f is a function and cannot be sent");
  EXPECT_EQ(result["wideSymbol"]["error"], "TypeError: argument " + under + ".2000.s is a symbol and cannot be sent");
  EXPECT_EQ(result["wideBigint"]["error"], "TypeError: argument " + under + ".2000.n is a bigint and cannot be sent");
  // With or without the Date before it, the cycle is named by the same path.
  for (auto key : {"wideCycle", "wideCycleDated"}) {
    EXPECT_EQ(result[key]["error"], "TypeError: argument " + under + ".self refers to itself and cannot be sent")
        << key;
  }
  // Seven deep calls pass: deepEdge, deepDate, deepNumberObject, deepToJSON, wideEdge, wideDates
  // and deepRawInString.
  EXPECT_EQ(result["deepCalls"], 7) << "refused arguments must never reach the native side";
  EXPECT_EQ(result["burstFromThread"]["count"], 20000);
  EXPECT_EQ(result["burstFromThread"]["inOrder"], true);
  EXPECT_EQ(result["burstFromThread"]["intact"], true);
  // All 500 events of the one-turn burst reach the page in a single call.
  EXPECT_EQ(result["burstInOneTurn"], Json::parse(R"({"count":500,"inOrder":true,"intact":true,"calls":1})"));
}

TEST(Shell, SetupHookFailureStopsStartUp) {
  auto& env = environment();
  ASSERT_TRUE(env.ready);
  shell::Builder builder;
  // A setup hook that fails makes run return an error instead of a status.
  builder.setup([](shell::App&) -> std::expected<void, std::string> { return std::unexpected("no database"); });
  auto status = builder.run(test_context());
  ASSERT_FALSE(status);
  // The hook's text is wrapped in two prefixes.
  EXPECT_EQ(status.error(), "Failed to setup app: error encountered during setup hook: no database");
}

// The page of the "busy" window takes its first event into an alert that
// nobody answers: its main thread is held there, the batch of that event is
// never done, and the events after it wait in the shell. (A busy loop would
// hold it as well, but its web process would spin on after the window has
// gone.) The main window's page counts a burst once the busy window has
// closed.
constexpr std::string_view kBudgetScript = R"JS(
(() => {
  if (window.top !== window) return;
  const api = window.__PANELWRIGHT__;
  const invoke = api.core.invoke;
  if (location.pathname === '/busy.html') {
    window.addEventListener('load', async () => {
      await api.event.listen('fill', () => {
        invoke('busy', {});
        alert('busy');
      });
      invoke('busy_listens', {});
    });
    return;
  }
  window.addEventListener('load', async () => {
    const got = [];
    let want = null, arrived;
    const all = new Promise((resolve) => { arrived = resolve; });
    const check = () => { if (want !== null && got.length >= want.n) arrived(); };
    await api.event.listen('burst', (e) => { got.push(e.payload); check(); });
    await invoke('busy_closed', {});
    want = await invoke('burst', {});
    check();
    const timer = setTimeout(arrived, 30000);
    await all;
    clearTimeout(timer);
    invoke('done', { count: got.length, inOrder: got.every((p, i) => p.i === i),
      whole: got.every((p) => p.s.length === want.size) });
  });
})();
)JS";

// A window that closes while events wait for its page gives back the memory
// they held: a burst that fits only in what is left when the closed window's
// events are given back arrives whole, and no event is dropped.
TEST(Shell, ClosedWindowGivesBackTheMemoryOfItsWaitingEvents) {
  auto& env = environment();
  ASSERT_TRUE(env.ready);
  // 8 << 20 bytes, so each big event carries 8 MiB of text.
  constexpr std::size_t kText = std::size_t{8} << 20;
  constexpr int kWaiting = 5, kBurst = 4;
  // Five waiting events fit the pending budget, and so do four burst events, but nine do not. The
  // burst can therefore arrive whole only if the closed window's events are given back.
  static_assert(kWaiting * kText < shell::channel::kMaxPendingEventBytes);
  static_assert(kBurst * kText < shell::channel::kMaxPendingEventBytes);
  static_assert((kWaiting + kBurst) * kText > shell::channel::kMaxPendingEventBytes);
  // Builds {"i":i,"s":"xxx…"} with kText characters in "s".
  const auto big_event = [text = std::string(kText, 'x')](int i) {
    return "{\"i\":" + std::to_string(i) + ",\"s\":\"" + text + "\"}";
  };

  auto context = test_context();
  // The second window definition from test_context becomes the busy window.
  auto& busy = context.config.windows.at(1);
  busy.label = "busy";
  busy.title = "busy";
  busy.url.value = "busy.html";
  context.page_scripts = {shell::page_api_script(), kBudgetScript};

  Json result;
  shell::App* app = nullptr;
  bool busy_gone = false;
  std::optional<ipc::Responder> waiting_for_close;
  // Called when the busy window is destroyed. It sets the flag and answers the main page's
  // busy_closed call if that call is already waiting.
  std::function<void()> on_busy_gone = [&] {
    busy_gone = true;
    if (waiting_for_close) waiting_for_close->resolve("null");
  };

  shell::Builder builder;
  builder.setup([&](shell::App& a) -> std::expected<void, std::string> {
    app = &a;
    // Unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK.
    // on_busy_gone outlives run, so the pointer passed to GTK stays valid.
    g_signal_connect(a.window("busy")->gtk_window(), "destroy",
                     G_CALLBACK(+[](GtkWindow*, gpointer done) { (*static_cast<std::function<void()>*>(done))(); }),
                     &on_busy_gone);
    // Fallback: after 60 seconds every window is closed so run returns.
    g_timeout_add_seconds(
        60,
        [](gpointer data) -> gboolean {
          auto& a = *static_cast<shell::App*>(data);
          for (const auto& label : a.window_labels()) a.window(label)->close();
          return G_SOURCE_REMOVE;
        },
        &a);
    return {};
  });
  builder.invoke_handler([&](ipc::InvokeRequest req) -> ipc::Unclaimed {
    if (req.command == "busy_listens") {
      // Sent once the busy page listens. Its handler calls `busy` and then blocks in the alert.
      req.context.emit("fill", "{}");
      req.responder.resolve("null");
    } else if (req.command == "busy") {
      // The busy page's first batch is never done, so these wait for it.
      for (int i = 0; i < kWaiting; ++i) req.context.emit("fill", big_event(i));
      req.responder.resolve("null");
      // The events reach the window's batch in the drain, which runs at a
      // higher priority than this idle; the window closes with them waiting.
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer data) -> gboolean {
            static_cast<shell::App*>(data)->window("busy")->close();
            return G_SOURCE_REMOVE;
          },
          app, nullptr);
    } else if (req.command == "busy_closed") {
      // Answered now if the busy window is already gone; otherwise the responder waits for
      // on_busy_gone.
      if (busy_gone) {
        req.responder.resolve("null");
      } else {
        waiting_for_close = req.responder;
      }
    } else if (req.command == "burst") {
      for (int i = 0; i < kBurst; ++i) req.context.emit("burst", big_event(i));
      // Tells the page how many events to wait for and how long each "s" must be.
      req.responder.resolve(Json{{"n", kBurst}, {"size", kText}}.dump());
    } else if (req.command == "done") {
      result = std::get<Json>(req.payload);
      req.responder.resolve("null");
      // Closing the last window lets run return.
      app->window("main")->close();
    } else {
      return req;
    }
    return ipc::kTaken;
  });

  // Captured so the run can be checked for any report of dropped events.
  auto err = panelwright::testing::capture_stderr();
  auto status = builder.run(context);
  const auto stderr_text = err.finish();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(busy_gone);
  // All four burst events arrive, in order, each with an "s" of kText characters.
  EXPECT_EQ(result, Json::parse(R"({"count":4,"inOrder":true,"whole":true})"));
  EXPECT_EQ(stderr_text.find("events were dropped"), std::string::npos) << stderr_text;
}

}  // namespace
