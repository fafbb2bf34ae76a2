// Drives every built-in set from the page through the page API, one table per
// set, and hands the answers to the test as the "done" call.
(() => {
  if (window.top !== window) return;
  const api = window.__PANELWRIGHT__;
  const invoke = api.core.invoke;
  const settle = (p) => Promise.resolve().then(() => p).then((value) => ({ ok: true, value }), (error) => ({
    ok: false, error: error instanceof Error ? `${error.name}: ${error.message}` : error }));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  async function until(fn, want, ms = 4000) {
    const end = Date.now() + ms;
    let got;
    do {
      got = await fn();
      if (got === want) return got;
      await sleep(50);
    } while (Date.now() < end);
    return got;
  }
  async function table(cases) {
    const out = {};
    for (const [name, fn] of Object.entries(cases)) out[name] = await settle(fn());
    return out;
  }

  async function windowSet() {
    const { Window } = api.window;
    const main = api.window.getCurrentWindow();
    const second = new Window('second');
    const flags = ['isFullscreen', 'isMaximized', 'isMinimized', 'isDecorated', 'isResizable', 'isMaximizable',
      'isMinimizable', 'isClosable', 'isVisible', 'isEnabled', 'isAlwaysOnTop'];
    const cases = {
      all: async () => (await Window.getAll()).map((w) => w.label),
      title: () => main.title(),
      secondTitle: () => second.title(),
      innerSize: () => main.innerSize(),
      outerSize: () => main.outerSize(),
      innerPosition: () => main.innerPosition(),
      outerPosition: () => main.outerPosition(),
      scaleFactor: () => main.scaleFactor(),
      theme: () => main.theme(),
      secondTheme: () => second.theme(),
      focused: async () => [await main.isFocused(), await second.isFocused()],
      monitors: () => main.availableMonitors(),
      primary: () => main.primaryMonitor(),
      current: () => main.currentMonitor(),
      fromPoint: () => main.monitorFromPoint(10, 10),
      fromPointOutside: () => main.monitorFromPoint(-5000, -5000),
      fromPointBad: () => invoke('plugin:window|monitor_from_point', { x: 'left', y: 1 }),
      cursor: () => main.cursorPosition(),
      noWindow: () => new Window('nope').title(),
      badLabel: () => invoke('plugin:window|title', { label: 5 }),
      notAMap: () => invoke('plugin:window|title', [1]),
      unknown: () => invoke('plugin:window|set_title', { value: 'x' }),
      maximize: async () => {
        await main.toggleMaximize();
        const on = await until(() => main.isMaximized(), true);
        await main.toggleMaximize();
        const off = await until(() => main.isMaximized(), false);
        return [on, off];
      },
      secondStaysUnmaximized: async () => {
        await second.toggleMaximize();
        await sleep(300);
        return second.isMaximized();
      },
    };
    for (const f of flags) {
      cases[`main ${f}`] = () => main[f]();
      cases[`second ${f}`] = () => second[f]();
    }
    return table(cases);
  }

  async function webviewSet() {
    const { Webview } = api.webview;
    const main = api.webview.getCurrentWebview();
    return table({
      all: () => Webview.getAll(),
      position: () => main.position(),
      size: () => main.size(),
      devtools: async () => {
        await main.toggleDevtools();
        await sleep(300);
        return main.toggleDevtools();
      },
      devtoolsOff: () => new Webview('second').toggleDevtools(),
      noView: () => new Webview('nope').size(),
    });
  }

  async function pathSet() {
    const p = api.path;
    return table({
      join: () => p.join('/a', 'b', '../c'),
      resolve: () => p.resolve('/x', 'y', '..', 'z'),
      normalize: () => p.normalize('a//b/./c/..'),
      dirname: () => p.dirname('/a/b/c.txt'),
      extname: () => p.extname('/a/b/c.tar.gz'),
      basename: () => p.basename('/a/b/c.txt', '.txt'),
      isAbsolute: () => p.isAbsolute('relative/x'),
      appData: () => p.resolveDirectory('AppData', 'plates.db'),
      appCache: () => p.resolveDirectory('AppCache'),
      unknownDir: () => p.resolveDirectory('Nowhere'),
      joinBad: () => invoke('plugin:path|join', { paths: ['a', 3] }),
      normalizeMissing: () => invoke('plugin:path|normalize', {}),
    });
  }

  async function imageSet(fixture) {
    const { Image } = api.image;
    const rgba = new Uint8Array([255, 0, 0, 255, 0, 255, 0, 128]);
    return table({
      fromRgba: async () => {
        const img = await Image.new(rgba, 2, 1);
        return [await img.size(), await img.rgba()];
      },
      wrongLength: () => Image.new(rgba, 2, 2),
      zeroSize: () => Image.new(new Uint8Array(0), 0, 1),
      badByte: () => invoke('plugin:image|new', { rgba: [1, 2, 300, 4], width: 1, height: 1 }),
      png: async () => (await Image.fromBytes(fixture.png)).size(),
      pngPixel: async () => (await (await Image.fromBytes(fixture.png)).rgba()).slice(0, 4),
      jpeg: async () => (await Image.fromBytes(fixture.jpeg)).size(),
      fromPath: async () => (await Image.fromPath(fixture.pngPath)).size(),
      missingPath: () => Image.fromPath(fixture.missingPath),
      garbage: () => Image.fromBytes(new Uint8Array([1, 2, 3, 4])),
      truncated: () => Image.fromBytes(fixture.png.slice(0, 40)),
      gif: () => Image.fromBytes(new TextEncoder().encode('GIF89a\u0001\u0000\u0001\u0000')),
      closeThenUse: async () => {
        const img = await Image.new(rgba, 2, 1);
        const closed = await img.close();
        return [closed, await settle(img.size()), await settle(img.close())];
      },
      notAnImage: () => invoke('plugin:image|size', { rid: 999999 }),
    });
  }

  async function appSet() {
    return table({
      platformVersion: () => api.app.getPlatformVersion(),
      badTheme: () => api.app.setTheme('purple'),
      dataStores: () => invoke('plugin:app|fetch_data_store_identifiers'),
    });
  }

  window.addEventListener('load', async () => {
    const r = {};
    const fixture = await invoke('fixture');
    r.window = await windowSet();
    r.webview = await webviewSet();
    r.path = await pathSet();
    r.image = await imageSet(fixture);
    r.app = await appSet();
    invoke('done', r);
  });
})();
