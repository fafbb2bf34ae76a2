// Adds `shell` to the page API: a command runner and `open`.
(() => {
  const api = window.__PANELWRIGHT__;
  if (!api || 'shell' in api) return;
  const { invoke, Channel } = api.core;

  class EventEmitter {
    constructor() { this.handlers = new Map(); }
    on(event, handler) {
      if (!this.handlers.has(event)) this.handlers.set(event, []);
      this.handlers.get(event).push(handler);
      return this;
    }
    off(event, handler) {
      const list = this.handlers.get(event) || [];
      this.handlers.set(event, list.filter((h) => h !== handler));
      return this;
    }
    emit(event, ...args) {
      for (const handler of this.handlers.get(event) || []) handler(...args);
      return this;
    }
  }

  class Child {
    constructor(pid) { this.pid = pid; }
    write(data) {
      return invoke('plugin:shell|stdin_write', { pid: this.pid, buffer: typeof data === 'string' ? data : Array.from(data) });
    }
    kill() { return invoke('plugin:shell|kill', { cmd: 'killChild', pid: this.pid }); }
  }

  class Command extends EventEmitter {
    constructor(program, args = [], options = {}) {
      super();
      this.program = program;
      this.args = typeof args === 'string' ? [args] : args;
      this.options = options;
      this.stdout = new EventEmitter();
      this.stderr = new EventEmitter();
    }
    static create(program, args, options) { return new Command(program, args, options); }
    static sidecar(program, args, options) { return new Command(program, args, { ...options, sidecar: true }); }
    async spawn() {
      const onEvent = new Channel();
      onEvent.onmessage = (event) => {
        switch (event.event) {
          case 'Error': this.emit('error', event.payload); break;
          case 'Terminated': this.emit('close', event.payload); break;
          case 'Stdout': this.stdout.emit('data', event.payload); break;
          case 'Stderr': this.stderr.emit('data', event.payload); break;
          default: break;
        }
      };
      const pid = await invoke('plugin:shell|spawn', {
        program: this.program, args: this.args, options: this.options, onEvent,
      });
      return new Child(pid);
    }
    async execute() {
      return invoke('plugin:shell|execute', { program: this.program, args: this.args, options: this.options });
    }
  }

  const open = (path, openWith) => invoke('plugin:shell|open', { path, with: openWith });
  Object.defineProperty(api, 'shell', {
    value: Object.freeze({ Command, Child, EventEmitter, open }),
    enumerable: true,
  });
})();
