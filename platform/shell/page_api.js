// The page API: one global object, window.__PANELWRIGHT__, with a module per
// command set. Runs in the page world of every frame before the page's own
// scripts. Calls are handed to the shell's bridge as DOM events carrying JSON
// text; every call is a Promise that resolves with the command's JSON answer
// or is rejected with its error value (normally a string).
(() => {
  if (window.__PANELWRIGHT__) return;
  const meta = window.__PANELWRIGHT_METADATA__ || {};
  const invokeKey = meta.invokeKey;
  const pending = new Map();
  const mocks = { ipc: null };
  let nextId = 1;

  function base64(bytes) {
    let out = '';
    const chunk = 0x8000;
    for (let i = 0; i < bytes.length; i += chunk) {
      out += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
    }
    return btoa(out);
  }

  // Arrays and objects may nest this many levels in the arguments' JSON text,
  // the arguments object included; the native side rejects deeper calls with
  // its own text.
  const maxArgsDepth = typeof meta.maxArgsDepth === 'number' ? meta.maxArgsDepth : Infinity;
  const tooDeep = {};
  // Thrown inside the quick check when only JSON.stringify itself can tell
  // what is sent.
  const undecided = {};
  // The quick check recurses; past this many levels it leaves the arguments
  // to the replacer, which runs inside JSON.stringify's own recursion.
  const walkBound = Math.min(maxArgsDepth, 4096);
  // An object met again on the path is looked for at every markEvery-th level.
  const markEvery = 4;

  const unsendable = (type) => type === 'function' || type === 'symbol' || type === 'bigint';
  const unsendableText = (path, type) => new TypeError(`argument ${path} is a ${type} and cannot be sent`);
  const selfText = (path) => new TypeError(`argument ${path} refers to itself and cannot be sent`);
  // The path of the value at `level`, where `keys[l]` is the key of the value
  // at level l on the way to it; the arguments object is level 1.
  const pathText = (keys, level) => {
    let text = 'args';
    for (let l = 2; l <= level; ++l) text += `.${keys[l]}`;
    return text;
  };

  // Number, String and Boolean objects are written as their primitive value.
  const primitiveValueOf = [Number, String, Boolean].map((type) => type.prototype.valueOf);
  function isPrimitiveWrapper(value) {
    return primitiveValueOf.some((valueOf) => {
      try {
        valueOf.call(value);
        return true;
      } catch (_) {
        return false;
      }
    });
  }
  const wrapperPrototypes = [Number.prototype, String.prototype, Boolean.prototype];

  // The arguments' JSON text, as JSON.stringify writes it. Throws on what JSON
  // cannot carry faithfully, naming the value by its path, and `tooDeep` when
  // the text would nest deeper than the native side reads. A function under
  // the key toJSON is how its object is written, never a value sent.
  //
  // Arguments without toJSON are sent as they are: one walk over the values
  // decides, and a bare JSON.stringify writes the text. Where a toJSON is
  // met, only JSON.stringify knows what is sent, so a replacer checks each
  // value after its toJSON has run (once, as JSON.stringify calls it).
  function argumentsJson(args) {
    try {
      checkValues(args);
    } catch (error) {
      if (error !== undecided) throw error;
      return checkedJson(args);
    }
    return JSON.stringify(args);
  }

  // Throws `undecided` where a value has toJSON or comes from another realm.
  // The walk keeps the path of objects that hold objects (`path[level]`, its
  // keys in `keys`); the arguments object is level 1. An object that holds
  // itself makes the path repeat with the cycle's length; marks at every
  // markEvery-th level find the repeat within a few rounds of the cycle, and
  // one pass over the path then names the first object that repeats. So
  // each value costs one visit, and a path is spelt out only for an error.
  function checkValues(args) {
    const keys = [];
    const path = [];
    let marks = null;
    const pathTo = (level) => pathText(keys, level);
    const refuse = (value, type, level) => {
      if (type !== 'symbol' && typeof value.toJSON === 'function') throw undecided;
      throw unsendableText(pathTo(level), type);
    };
    // The first level at which an object on the path up to `level` repeats,
    // or 0.
    const firstRepeat = (level) => {
      const seen = new Set();
      for (let l = 1; l <= level; ++l) {
        if (seen.has(path[l])) return l;
        seen.add(path[l]);
      }
      return 0;
    };
    const open = (value, level) => {
      path[level] = value;
      if (level % markEvery !== 0) return;
      if (marks === null) marks = new WeakMap();
      const at = marks.get(value);
      if (at !== undefined && at < level && path[at] === value) throw selfText(pathTo(firstRepeat(level)));
      marks.set(value, level);
    };
    // Object.prototype with enumerable keys of its own would show them to
    // for-in; JSON.stringify writes own keys only.
    let plainForIn = true;
    for (const _ in Object.prototype) {
      plainForIn = false;
      break;
    }
    // Checks `child`, the value at `key` in `holder`; gives whether `holder`
    // has been opened, which it is before its first object is walked: only
    // an object that holds an object can come round again on the path.
    const visit = (holder, level, key, child, opened) => {
      const type = typeof child;
      if (type === 'object') {
        if (child === null) return opened;
        if (!opened) open(holder, level);
        keys[level + 1] = key;
        walk(child, level + 1);
        return true;
      }
      if (unsendable(type)) {
        keys[level + 1] = key;
        refuse(child, type, level + 1);
      }
      return opened;
    };
    const walk = (value, level) => {
      if (typeof value.toJSON === 'function') throw undecided;
      const array = Array.isArray(value);
      let forIn = false;
      if (!array) {
        const proto = Object.getPrototypeOf(value);
        if (proto === Object.prototype) {
          forIn = plainForIn;
        } else if (proto === null) {
          forIn = true;
        } else if (wrapperPrototypes.some((p) => p.isPrototypeOf(value))) {
          if (isPrimitiveWrapper(value)) return;
        } else if (!Object.prototype.isPrototypeOf(value)) {
          throw undecided;
        }
      }
      if (level > maxArgsDepth) {
        const repeat = firstRepeat(level - 1);
        throw repeat ? selfText(pathTo(repeat)) : tooDeep;
      }
      if (level > walkBound) throw undecided;
      let opened = false;
      if (array) {
        for (let i = 0, n = value.length; i < n; ++i) opened = visit(value, level, i, value[i], opened);
      } else if (forIn) {
        for (const key in value) opened = visit(value, level, key, value[key], opened);
      } else {
        const names = Object.keys(value);
        for (let i = 0; i < names.length; ++i) opened = visit(value, level, names[i], value[names[i]], opened);
      }
    };
    const type = typeof args;
    if (type === 'object') {
      if (args !== null) walk(args, 1);
    } else if (unsendable(type)) {
      refuse(args, type, 1);
    }
  }

  // JSON.stringify with a replacer that sees every value after its toJSON has
  // run, so the levels counted are those of the text: a Date is a string, an
  // object with toJSON is whatever toJSON returns. JSON.stringify walks depth
  // first, so `stack[level]` up to the holder's level is the path to the
  // value, and `open` maps each object on it to its level.
  function checkedJson(args) {
    const stack = [];
    const keys = [];
    const open = new Map();
    // The path of the value at `key` in the holder at `level`.
    const pathOf = (level, key) => (level === 0 ? 'args' : `${pathText(keys, level)}.${key}`);
    return JSON.stringify(args, function replacer(key, value) {
      if (stack.length === 0) {
        stack.push(this);
        keys.push('');
        open.set(this, 0);
      }
      const holder = open.get(this);
      const type = typeof value;
      if (unsendable(type)) {
        if (type === 'function' && key === 'toJSON') return undefined;
        throw unsendableText(pathOf(holder, key), type);
      }
      if (value === null || type !== 'object') return value;
      const level = holder + 1;
      if (level > maxArgsDepth && !isPrimitiveWrapper(value)) throw tooDeep;
      while (stack.length > level) {
        open.delete(stack.pop());
        keys.pop();
      }
      if (open.has(value)) throw selfText(pathOf(holder, key));
      stack.push(value);
      keys.push(key);
      open.set(value, level);
      return value;
    });
  }

  // "ID\nA" where A is "1" or "0" (resolved or rejected) and the JSON text.
  window.addEventListener('__panelwright_answer__', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const cut = text.indexOf('\n');
    const id = Number(text.slice(0, cut));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let value;
    try {
      value = JSON.parse(text.slice(cut + 2));
    } catch (_) {
      value = text.slice(cut + 2);
    }
    if (text.charAt(cut + 1) === '1') call.resolve(value); else call.reject(value);
  });

  function invoke(cmd, args = {}, options) {
    if (mocks.ipc) {
      try {
        return Promise.resolve(mocks.ipc(cmd, args, options));
      } catch (error) {
        return Promise.reject(error);
      }
    }
    return new Promise((resolve, reject) => {
      if (typeof cmd !== 'string') {
        reject(new TypeError('the command name must be a string'));
        return;
      }
      const id = nextId++;
      // "KEY\nCOMMAND\nBODY": the invoke key, the command name as a JSON
      // string, then "a" and the arguments' JSON text, "b" and the bytes in
      // base64, or "d" for arguments nested too deep, which the native side
      // rejects. Neither the key nor a JSON text holds a raw line feed.
      let text;
      try {
        let body;
        if (args instanceof ArrayBuffer) {
          body = `b${base64(new Uint8Array(args))}`;
        } else if (ArrayBuffer.isView(args)) {
          body = `b${base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength))}`;
        } else {
          let json;
          try {
            json = argumentsJson(args === undefined ? {} : args);
          } catch (error) {
            if (error !== tooDeep) throw error;
            json = null;
          }
          body = json === null ? 'd' : `a${json === undefined ? '{}' : json}`;
        }
        text = `${invokeKey}\n${JSON.stringify(cmd)}\n${body}`;
      } catch (error) {
        reject(error);
        return;
      }
      pending.set(id, { resolve, reject });
      window.dispatchEvent(new CustomEvent('__panelwright_invoke__', { detail: `${id}\n${text}` }));
    });
  }

  // Callbacks that native code and channels call back by number.
  const callbacks = new Map();
  function transformCallback(callback, once = false) {
    const id = nextId++;
    callbacks.set(id, (payload) => {
      if (once) callbacks.delete(id);
      if (callback) callback(payload);
    });
    return id;
  }

  class Channel {
    constructor() {
      this.onmessage = () => {};
      this.id = transformCallback((message) => this.onmessage(message));
    }
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
  }

  class Resource {
    constructor(rid) {
      this.rid = rid;
    }
    async close() {
      return invoke('plugin:resources|close', { rid: this.rid });
    }
  }

  const core = Object.freeze({ invoke, transformCallback, Channel, Resource, isPanelWright: () => true });

  // Events. Native code delivers an event to a page that listens to its name.
  const listeners = new Map(); // event name -> Map(eventId -> handler)
  async function listen(event, handler, options = {}) {
    const target = options.target === undefined ? { kind: 'Any' } : options.target;
    const eventId = await invoke('plugin:event|listen', { event, target, handler: 0 });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(eventId, handler);
    return () => unlisten(event, eventId);
  }
  async function unlisten(event, eventId) {
    const set = listeners.get(event);
    if (set) set.delete(eventId);
    await invoke('plugin:event|unlisten', { event, eventId });
  }
  async function once(event, handler, options) {
    const stop = await listen(event, (e) => {
      stop();
      handler(e);
    }, options);
    return stop;
  }
  const event = Object.freeze({
    listen,
    once,
    emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
    emitTo: (target, event, payload) => invoke('plugin:event|emit_to', { target, event, payload }),
  });

  const app = Object.freeze({
    getName: () => invoke('plugin:app|name'),
    getVersion: () => invoke('plugin:app|version'),
    getIdentifier: () => invoke('plugin:app|identifier'),
    getPlatformVersion: () => invoke('plugin:app|platform_version'),
    show: () => invoke('plugin:app|app_show'),
    hide: () => invoke('plugin:app|app_hide'),
    defaultWindowIcon: () => invoke('plugin:app|default_window_icon'),
    setTheme: (theme) => invoke('plugin:app|set_app_theme', { theme }),
  });

  // Screen units: logical sizes and positions scale with the screen's density.
  class LogicalSize {
    constructor(width, height) { this.type = 'Logical'; this.width = width; this.height = height; }
    toPhysical(scale) { return new PhysicalSize(this.width * scale, this.height * scale); }
  }
  class PhysicalSize {
    constructor(width, height) { this.type = 'Physical'; this.width = width; this.height = height; }
    toLogical(scale) { return new LogicalSize(this.width / scale, this.height / scale); }
  }
  class LogicalPosition {
    constructor(x, y) { this.type = 'Logical'; this.x = x; this.y = y; }
    toPhysical(scale) { return new PhysicalPosition(this.x * scale, this.y * scale); }
  }
  class PhysicalPosition {
    constructor(x, y) { this.type = 'Physical'; this.x = x; this.y = y; }
    toLogical(scale) { return new LogicalPosition(this.x / scale, this.y / scale); }
  }
  const dpi = Object.freeze({ LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition });

  // Thin modules over the built-in command sets: each call names its set and
  // command; the gate and the shell decide what runs.
  const setCall = (set) => (command, args) => invoke(`plugin:${set}|${command}`, args);

  const imageCall = setCall('image');
  class Image extends Resource {
    static async new(rgba, width, height) {
      return new Image(await imageCall('new', { rgba: Array.from(rgba), width, height }));
    }
    static async fromBytes(bytes) {
      return new Image(await imageCall('from_bytes', { bytes: Array.from(bytes) }));
    }
    static async fromPath(path) {
      return new Image(await imageCall('from_path', { path }));
    }
    rgba() { return imageCall('rgba', { rid: this.rid }); }
    size() { return imageCall('size', { rid: this.rid }); }
  }
  const image = Object.freeze({ Image });

  // Images go to the native side as an image id, a path, or file bytes.
  const imageArg = (icon) => {
    if (icon instanceof Image) return icon.rid;
    if (icon instanceof ArrayBuffer) return Array.from(new Uint8Array(icon));
    if (ArrayBuffer.isView(icon)) return Array.from(new Uint8Array(icon.buffer, icon.byteOffset, icon.byteLength));
    return icon === undefined ? null : icon;
  };

  // Menu clicks arrive as the event "panelwright://menu" with the item's id;
  // an item's `action` is called with that id.
  const menuCall = setCall('menu');
  const menuActions = new Map();
  let menuListening = null;
  let nextActionId = 1;
  function watchMenus() {
    if (!menuListening) {
      menuListening = listen('panelwright://menu', (e) => {
        const action = menuActions.get(e.payload);
        if (action) action(e.payload);
      });
    }
    return menuListening;
  }
  // Options as the native side takes them: actions stay here, items and
  // icons become ids.
  function menuOptions(options = {}) {
    const out = { ...options };
    if (typeof out.action === 'function') {
      if (out.id === undefined) out.id = `action-${nextActionId++}`;
      menuActions.set(out.id, out.action);
      watchMenus();
    }
    delete out.action;
    if (out.icon !== undefined) out.icon = imageArg(out.icon);
    if (out.items !== undefined) out.items = menuItems(out.items);
    return out;
  }
  function menuItems(items) {
    const list = Array.isArray(items) ? items : [items];
    return list.map((item) => (item instanceof MenuItemBase ? { rid: item.rid, kind: item.kind } : menuOptions(item)));
  }
  function menuHandle(h) {
    if (!h) return null;
    const classes = { Menu, Submenu, MenuItem, Check: CheckMenuItem, Icon: IconMenuItem, Predefined: PredefinedMenuItem };
    return new (classes[h.kind] || MenuItem)(h.rid, h.id, h.kind);
  }
  async function newItem(cls, kind, options) {
    const [rid, id] = await menuCall('new', { kind, options: menuOptions(options) });
    if (menuActions.size) await watchMenus();
    return new cls(rid, id, kind);
  }
  const labelOf = (window) => (window && typeof window === 'object' ? window.label : window);

  class MenuItemBase extends Resource {
    constructor(rid, id, kind) { super(rid); this.id = id; this.kind = kind; }
    call(command, args = {}) { return menuCall(command, { rid: this.rid, kind: this.kind, ...args }); }
    text() { return this.call('text'); }
    setText(text) { return this.call('set_text', { text }); }
    isEnabled() { return this.call('is_enabled'); }
    setEnabled(enabled) { return this.call('set_enabled', { enabled }); }
  }
  class MenuItem extends MenuItemBase {
    static new(options) { return newItem(MenuItem, 'MenuItem', options); }
    setAccelerator(accelerator) { return this.call('set_accelerator', { accelerator }); }
  }
  class CheckMenuItem extends MenuItem {
    static new(options) { return newItem(CheckMenuItem, 'Check', options); }
    isChecked() { return this.call('is_checked'); }
    setChecked(checked) { return this.call('set_checked', { checked }); }
  }
  class IconMenuItem extends MenuItem {
    static new(options) { return newItem(IconMenuItem, 'Icon', options); }
    setIcon(icon) { return this.call('set_icon', { icon: imageArg(icon) }); }
  }
  class PredefinedMenuItem extends MenuItemBase {
    static new(options) { return newItem(PredefinedMenuItem, 'Predefined', options); }
  }
  class MenuContainer extends MenuItemBase {
    append(items) { return this.call('append', { items: menuItems(items) }); }
    prepend(items) { return this.call('prepend', { items: menuItems(items) }); }
    insert(items, position) { return this.call('insert', { items: menuItems(items), position }); }
    remove(item) { return this.call('remove', { item: { rid: item.rid, kind: item.kind } }); }
    async removeAt(position) { return menuHandle(await this.call('remove_at', { position })); }
    async items() { return (await this.call('items')).map(menuHandle); }
    async get(id) { return menuHandle(await this.call('get', { id })); }
    popup(at, window) { return this.call('popup', { at: at === undefined ? null : at, window: labelOf(window) }); }
  }
  class Submenu extends MenuContainer {
    static new(options) { return newItem(Submenu, 'Submenu', options); }
    setAsWindowsMenuForNSApp() { return this.call('set_as_windows_menu_for_nsapp'); }
    setAsHelpMenuForNSApp() { return this.call('set_as_help_menu_for_nsapp'); }
  }
  class Menu extends MenuContainer {
    static new(options) { return newItem(Menu, 'Menu', options); }
    static async default() {
      const [rid, id] = await menuCall('create_default');
      return new Menu(rid, id, 'Menu');
    }
    setAsAppMenu() { return this.call('set_as_app_menu'); }
    setAsWindowMenu(window) { return this.call('set_as_window_menu', { window: labelOf(window) }); }
  }
  const menu = Object.freeze({ Menu, Submenu, MenuItem, CheckMenuItem, IconMenuItem, PredefinedMenuItem, MenuItemBase });

  const pathCall = setCall('path');
  const path = Object.freeze({
    sep: () => '/',
    delimiter: () => ':',
    resolveDirectory: (directory, path) => pathCall('resolve_directory', { directory, path }),
    resolve: (...paths) => pathCall('resolve', { paths }),
    normalize: (path) => pathCall('normalize', { path }),
    join: (...paths) => pathCall('join', { paths }),
    dirname: (path) => pathCall('dirname', { path }),
    extname: (path) => pathCall('extname', { path }),
    basename: (path, ext) => pathCall('basename', { path, ext }),
    isAbsolute: (path) => pathCall('is_absolute', { path }),
  });

  // Clicks on a tray icon arrive as the event "panelwright://tray" with
  // {id, type, button}; the icon's `action` is called with it.
  const trayCall = setCall('tray');
  const trayActions = new Map();
  let trayListening = null;
  const menuArg = (m) => (m ? { rid: m.rid, kind: m.kind } : null);
  class TrayIcon extends Resource {
    constructor(rid, id) { super(rid); this.id = id; }
    static async new(options = {}) {
      const { action, ...rest } = options;
      if (rest.icon !== undefined) rest.icon = imageArg(rest.icon);
      if (rest.menu !== undefined) rest.menu = menuArg(rest.menu);
      const [rid, id] = await trayCall('new', { options: rest });
      if (typeof action === 'function') {
        trayActions.set(id, action);
        if (!trayListening) {
          trayListening = listen('panelwright://tray', (e) => {
            const handler = trayActions.get(e.payload && e.payload.id);
            if (handler) handler(e.payload);
          });
        }
        await trayListening;
      }
      return new TrayIcon(rid, id);
    }
    static async getById(id) {
      const rid = await trayCall('get_by_id', { id });
      return rid === null ? null : new TrayIcon(rid, id);
    }
    static removeById(id) { trayActions.delete(id); return trayCall('remove_by_id', { id }); }
    setIcon(icon) { return trayCall('set_icon', { rid: this.rid, icon: imageArg(icon) }); }
    setMenu(menu) { return trayCall('set_menu', { rid: this.rid, menu: menuArg(menu) }); }
    setTooltip(tooltip) { return trayCall('set_tooltip', { rid: this.rid, tooltip }); }
    setTitle(title) { return trayCall('set_title', { rid: this.rid, title }); }
    setVisible(visible) { return trayCall('set_visible', { rid: this.rid, visible }); }
    setTempDirPath(path) { return trayCall('set_temp_dir_path', { rid: this.rid, path }); }
    setIconAsTemplate(asTemplate) { return trayCall('set_icon_as_template', { rid: this.rid, asTemplate }); }
    setShowMenuOnLeftClick(onLeft) { return trayCall('set_show_menu_on_left_click', { rid: this.rid, onLeft }); }
  }
  const tray = Object.freeze({ TrayIcon });

  const windowCall = setCall('window');
  class Window {
    constructor(label) { this.label = label; }
    static getCurrent() { return new Window(meta.windowLabel); }
    static async getAll() {
      return (await windowCall('get_all_windows')).map((label) => new Window(label));
    }
    title() { return windowCall('title', { label: this.label }); }
    setTitle(value) { return windowCall('set_title', { label: this.label, value }); }
    theme() { return windowCall('theme', { label: this.label }); }
    scaleFactor() { return windowCall('scale_factor', { label: this.label }); }
    async innerSize() {
      const s = await windowCall('inner_size', { label: this.label });
      return new PhysicalSize(s.width, s.height);
    }
    async outerSize() {
      const s = await windowCall('outer_size', { label: this.label });
      return new PhysicalSize(s.width, s.height);
    }
    async innerPosition() {
      const p = await windowCall('inner_position', { label: this.label });
      return new PhysicalPosition(p.x, p.y);
    }
    async outerPosition() {
      const p = await windowCall('outer_position', { label: this.label });
      return new PhysicalPosition(p.x, p.y);
    }
    isFullscreen() { return windowCall('is_fullscreen', { label: this.label }); }
    isMaximized() { return windowCall('is_maximized', { label: this.label }); }
    isMinimized() { return windowCall('is_minimized', { label: this.label }); }
    isFocused() { return windowCall('is_focused', { label: this.label }); }
    isDecorated() { return windowCall('is_decorated', { label: this.label }); }
    isResizable() { return windowCall('is_resizable', { label: this.label }); }
    isVisible() { return windowCall('is_visible', { label: this.label }); }
    isAlwaysOnTop() { return windowCall('is_always_on_top', { label: this.label }); }
    isMaximizable() { return windowCall('is_maximizable', { label: this.label }); }
    isMinimizable() { return windowCall('is_minimizable', { label: this.label }); }
    isClosable() { return windowCall('is_closable', { label: this.label }); }
    isEnabled() { return windowCall('is_enabled', { label: this.label }); }
    monitorFromPoint(x, y) { return windowCall('monitor_from_point', { label: this.label, x, y }); }
    toggleMaximize() { return windowCall('internal_toggle_maximize', { label: this.label }); }
    currentMonitor() { return windowCall('current_monitor', { label: this.label }); }
    primaryMonitor() { return windowCall('primary_monitor', { label: this.label }); }
    availableMonitors() { return windowCall('available_monitors', { label: this.label }); }
    cursorPosition() { return windowCall('cursor_position', { label: this.label }); }
    listen(name, handler) { return listen(name, handler, { target: { kind: 'Window', label: this.label } }); }
    emit(name, payload) { return event.emit(name, payload); }
  }
  const window_ = Object.freeze({ Window, getCurrentWindow: () => Window.getCurrent(), getAllWindows: () => Window.getAll() });

  const webviewCall = setCall('webview');
  class Webview {
    constructor(label) { this.label = label; }
    static getCurrent() { return new Webview(meta.webviewLabel); }
    static getAll() { return webviewCall('get_all_webviews'); }
    position() { return webviewCall('webview_position', { label: this.label }); }
    size() { return webviewCall('webview_size', { label: this.label }); }
    toggleDevtools() { return webviewCall('internal_toggle_devtools', { label: this.label }); }
  }
  const webview = Object.freeze({ Webview, getCurrentWebview: () => Webview.getCurrent() });

  // Test mocks: route every invoke to a function of the page's own.
  const mocksModule = Object.freeze({
    mockIPC: (handler) => { mocks.ipc = handler; },
    clearMocks: () => { mocks.ipc = null; },
    mockWindows: (current) => { meta.windowLabel = current; meta.webviewLabel = current; },
  });

  // One event to the listeners of its name, `payload` being JSON text.
  function deliverEvent(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    let value;
    try {
      value = JSON.parse(payload);
    } catch (_) {
      return;
    }
    for (const [id, handler] of Array.from(set)) {
      try {
        handler({ event: name, id, payload: value });
      } catch (error) {
        console.error(error);
      }
    }
  }

  // Native code calls this to deliver events: `batch` holds names and JSON
  // payload texts, name U+001E payload U+001E name ..., in the order in which
  // they were emitted. Neither a name nor a JSON text holds U+001E.
  Object.defineProperty(window, '__PANELWRIGHT_INTERNALS__', {
    value: Object.freeze({
      events(batch) {
        const fields = batch.split('\x1e');
        for (let i = 0; i + 1 < fields.length; i += 2) deliverEvent(fields[i], fields[i + 1]);
      },
      callback(id, payload) {
        const callback = callbacks.get(id);
        if (callback) callback(payload);
      },
    }),
  });

  const api = {
    core, event, app, dpi, image, menu, path, tray, webview, window: window_, mocks: mocksModule,
  };
  if (meta.pageApiGlobal !== false) {
    Object.defineProperty(window, '__PANELWRIGHT__', { value: api, writable: false, configurable: false });
  }
})();
