// Drives every built-in set from the page through the page API, one table per
// set, and hands the answers to the test as the "done" call.
(() => {
  if (window.top !== window) return;
  const api = window.__PANELWRIGHT__;
  // The page scripts reach every window; only the main window's copy runs the
  // tables, so a second window's copy cannot add clicks or toggles of its own.
  if (api.window.getCurrentWindow().label !== 'main') return;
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
    for (const [name, fn] of Object.entries(cases)) {
      invoke('progress', { name });
      out[name] = await settle(fn());
    }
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
    const inspectorOpen = async (open) => {
      if (await until(() => invoke('inspector_open'), open, 10000) !== open)
        throw new Error(`the inspector did not ${open ? 'open' : 'close'}`);
    };
    return table({
      all: () => Webview.getAll(),
      position: () => main.position(),
      size: () => main.size(),
      // The inspector opens in a window of its own; the second toggle closes
      // it once it is on screen.
      devtools: async () => {
        await main.toggleDevtools();
        await inspectorOpen(true);
        const toggled = await main.toggleDevtools();
        await inspectorOpen(false);
        return toggled;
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

  async function menuSet(fixture) {
    const { Menu, Submenu, MenuItem, CheckMenuItem, IconMenuItem, PredefinedMenuItem } = api.menu;
    const main = api.window.getCurrentWindow();
    const view = api.webview.getCurrentWebview();
    const clicks = [];
    const clicked = (id) => clicks.push(id);
    const check = await CheckMenuItem.new({ id: 'dark', text: 'Dark', checked: true, action: clicked });
    const open = await MenuItem.new({ id: 'open', text: 'Open', accelerator: 'CmdOrCtrl+O', action: clicked });
    const sub = await Submenu.new({ text: 'More', items: [{ id: 'deep', text: 'Deep item', action: clicked }] });
    const bar = await Menu.new({ items: [{ text: 'File', items: [open, check] }, sub] });
    const handles = async (m) => (await m.items()).map((i) => [i.id, i.kind, i.constructor.name]);
    const pic = await api.image.Image.fromBytes(fixture.png);
    return table({
      items: () => handles(bar),
      subItems: () => handles(sub),
      text: () => open.text(),
      setText: async () => { await open.setText('Open…'); return open.text(); },
      enabled: async () => [await open.isEnabled(), await open.setEnabled(false), await open.isEnabled(),
        await open.setEnabled(true)],
      checked: async () => [await check.isChecked(), await check.setChecked(false), await check.isChecked()],
      notACheck: () => invoke('plugin:menu|is_checked', { rid: open.rid, kind: 'MenuItem' }),
      kindMismatch: () => invoke('plugin:menu|text', { rid: bar.rid, kind: 'Check' }),
      accelerator: () => open.setAccelerator('Ctrl+Shift+K'),
      badAccelerator: () => open.setAccelerator('Ctrl+Nope'),
      noAccelerator: () => open.setAccelerator(null),
      iconItem: async () => {
        const item = await IconMenuItem.new({ text: 'Picture', icon: pic });
        return [await item.setIcon(fixture.png), await settle(item.setIcon(fixture.missingPath))];
      },
      predefined: async () => (await PredefinedMenuItem.new({ item: 'Copy' })).text(),
      foreignPredefined: () => PredefinedMenuItem.new({ item: 'Services' }),
      unknownPredefined: () => PredefinedMenuItem.new({ item: 'Teleport' }),
      badKind: () => invoke('plugin:menu|new', { kind: 'Wheel', options: {} }),
      editing: async () => {
        const m = await Menu.new();
        const a = await MenuItem.new({ id: 'a', text: 'A' });
        const b = await MenuItem.new({ id: 'b', text: 'B' });
        const c = await MenuItem.new({ id: 'c', text: 'C' });
        await m.append([a, b]);
        await m.prepend(c);
        await m.insert({ id: 'x', text: 'X' }, 1);
        const order = (await m.items()).map((i) => i.id);
        await m.remove(b);
        const removed = await m.removeAt(0);
        const got = await m.get('x');
        return { order, after: (await m.items()).map((i) => i.id), removed: removed.id, got: got && got.id,
          missing: await m.get('zzz'), pastEnd: await m.removeAt(9),
          removeAgain: await settle(m.remove(b)), insertPast: await settle(m.insert(a, 7)) };
      },
      itself: async () => {
        const inner = await Submenu.new({ text: 'Inner' });
        const outer = await Submenu.new({ text: 'Outer', items: [inner] });
        return inner.append(outer);
      },
      menuInMenu: async () => (await Menu.new()).append(await Menu.new()),
      defaultMenu: async () => handles(await Menu.default()),
      appMenu: () => bar.setAsAppMenu(),
      helpMenu: () => sub.setAsHelpMenuForNSApp(),
      windowMenu: async () => {
        const before = await view.size();
        await bar.setAsWindowMenu(main);
        // The web view moves down once the bar has its place in the window.
        await until(async () => (await view.position()).y > 0, true);
        const after = await view.size();
        const position = await view.position();
        return { heightShrank: after.height < before.height, below: position.y > 0,
          filled: after.height + position.y === before.height };
      },
      // Another window menu takes the place of the bar: one bar stays, and the
      // items of the one before are gone.
      windowMenuReplaced: async () => {
        const other = await Menu.new({ items: [{ text: 'Other', items: [{ text: 'Elsewhere' }] }] });
        const y = (await view.position()).y;
        await other.setAsWindowMenu(main);
        const shown = await settle(invoke('activate', { label: 'Elsewhere' }));
        await bar.setAsWindowMenu(main);
        const gone = await settle(invoke('activate', { label: 'Elsewhere' }));
        const back = await until(async () => (await view.position()).y, y);
        return { shown: shown.ok, gone: gone.error, oneBar: back === y };
      },
      clicks: async () => {
        await invoke('activate', { label: 'Open…' });
        await invoke('activate', { label: 'Deep item' });
        await invoke('activate', { label: 'Dark' });
        await until(() => clicks.length, 3);
        return { clicks, checkedAfterClick: await check.isChecked() };
      },
      renamedInBar: async () => {
        await sub.setText('Renamed');
        return invoke('activate', { label: 'Renamed', find: true });
      },
      popupAt: () => bar.popup(new api.dpi.LogicalPosition(10, 10), main),
      popupAtPointer: () => sub.popup(),
      popupBad: () => invoke('plugin:menu|popup', { rid: bar.rid, kind: 'Menu', at: 'there' }),
      closed: async () => { const m = await Menu.new(); await m.close(); return m.items(); },
    });
  }

  async function traySet(fixture) {
    const { TrayIcon } = api.tray;
    return table({
      noStatusArea: () => TrayIcon.new({ id: 't1', tooltip: 'PanelWright' }),
      badIcon: () => TrayIcon.new({ icon: fixture.missingPath }),
      badOptions: () => invoke('plugin:tray|new', { options: { id: 3 } }),
      getById: () => TrayIcon.getById('t1'),
      removeById: () => TrayIcon.removeById('t1'),
      setTooltip: () => new TrayIcon(123456, 'x').setTooltip('hi'),
      missingRid: () => invoke('plugin:tray|set_visible', { visible: true }),
    });
  }

  // Argument faults of every set, the shell's event set included: each answers
  // "invalid args `KEY` for command `NAME`: ...". A required argument sent as
  // null is a value of the wrong type; an optional one sent as null is absent.
  async function argumentFaults() {
    const { Menu, MenuItem } = api.menu;
    const menu = await Menu.new();
    const item = await MenuItem.new({ text: 'Item' });
    const call = (command, args) => () => invoke(command, args);
    return table({
      emitToWrongKind: call('plugin:event|emit_to', { event: 'e', target: { kind: 5 } }),
      emitToNullLabel: call('plugin:event|emit_to', { event: 'e', target: { kind: 'WebviewWindow', label: null } }),
      emitToAny: call('plugin:event|emit_to', { event: 'e', target: { kind: 'Any' }, payload: 1 }),
      listenNullEvent: call('plugin:event|listen', { event: null }),
      unlistenMissing: call('plugin:event|unlisten', { event: 'e' }),
      unlistenText: call('plugin:event|unlisten', { event: 'e', eventId: 'x' }),
      titleNullLabel: call('plugin:window|title', { label: null }),
      webviewBadLabel: call('plugin:webview|webview_size', { label: 5 }),
      normalizeNull: call('plugin:path|normalize', { path: null }),
      basenameNullExt: call('plugin:path|basename', { path: '/a/b.txt', ext: null }),
      rgbaNull: call('plugin:image|new', { rgba: null, width: 1, height: 1 }),
      closeNull: call('plugin:resources|close', { rid: null }),
      themeNumber: call('plugin:app|set_app_theme', { theme: 5 }),
      themeNull: call('plugin:app|set_app_theme', { theme: null }),
      popupTypeNumber: call('plugin:menu|popup', { rid: menu.rid, kind: 'Menu', at: { x: 1, y: 1, type: 5 } }),
      appendNull: call('plugin:menu|append', { rid: menu.rid, kind: 'Menu', items: null }),
      removeMissing: call('plugin:menu|remove', { rid: menu.rid, kind: 'Menu' }),
      setEnabledNull: call('plugin:menu|set_enabled', { rid: item.rid, kind: 'MenuItem', enabled: null }),
      hugeFunctionKey: call('plugin:menu|set_accelerator', { rid: item.rid, kind: 'MenuItem', accelerator: 'F99999999999' }),
      trayNotAMap: call('plugin:tray|set_visible', [1]),
    });
  }

  // Each kind of command (a required argument, optional ones only, none) on each
  // kind of payload: an object, null, JSON that is not an object, raw bytes.
  async function payloadKinds() {
    const commands = {
      basename: ['plugin:path|basename', { path: '/a/b.txt' }],
      emit: ['plugin:event|emit', { event: 'e' }],
      getById: ['plugin:tray|get_by_id', { id: 'none' }],
      title: ['plugin:window|title', { label: 'second' }],
      trayNew: ['plugin:tray|new', { options: 3 }],
      platformVersion: ['plugin:app|platform_version', { unused: 1 }],
    };
    const cases = {};
    for (const [name, [command, object]] of Object.entries(commands)) {
      cases[`${name} object`] = () => invoke(command, object);
      cases[`${name} null`] = () => invoke(command, null);
      cases[`${name} array`] = () => invoke(command, [1]);
      cases[`${name} bytes`] = () => invoke(command, new Uint8Array([1, 2, 3]));
    }
    return table(cases);
  }

  window.addEventListener('load', async () => {
    const r = {};
    const fixture = await invoke('fixture');
    r.window = await windowSet();
    r.webview = await webviewSet();
    r.path = await pathSet();
    r.image = await imageSet(fixture);
    r.app = await appSet();
    r.menu = await menuSet(fixture);
    r.tray = await traySet(fixture);
    r.args = await argumentFaults();
    r.payloads = await payloadKinds();
    invoke('done', r);
  });
})();
