// Adds `opener` to the page API: opening URLs and paths, revealing items.
(() => {
  const api = window.__PANELWRIGHT__;
  if (!api || 'opener' in api) return;
  const invoke = api.core.invoke;
  Object.defineProperty(api, 'opener', {
    value: Object.freeze({
      openUrl: (url, openWith) => invoke('plugin:opener|open_url', { url, with: openWith }),
      openPath: (path, openWith) => invoke('plugin:opener|open_path', { path, with: openWith }),
      revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { path }),
    }),
    enumerable: true,
  });
})();
