// Adds `http` to the page API: a fetch over the HTTP command set.
(() => {
  const api = window.__PANELWRIGHT__;
  if (!api || 'http' in api) return;
  const invoke = api.core.invoke;
  async function fetch(input, init = {}) {
    const request = new Request(input, init);
    const body = init.body === undefined || init.body === null
      ? null : Array.from(new Uint8Array(await request.arrayBuffer()));
    const headers = Array.from(request.headers.entries());
    const rid = await invoke('plugin:http|fetch', {
      clientConfig: {
        method: request.method,
        url: request.url,
        headers,
        data: body,
        maxRedirections: init.maxRedirections,
        connectTimeout: init.connectTimeout,
        proxy: init.proxy,
      },
    });
    if (init.signal) {
      init.signal.addEventListener('abort', () => invoke('plugin:http|fetch_cancel', { rid }));
    }
    const meta = await invoke('plugin:http|fetch_send', { rid });
    const data = await invoke('plugin:http|fetch_read_body', { rid: meta.rid });
    const response = new Response(data instanceof ArrayBuffer ? data : new Uint8Array(data), {
      status: meta.status,
      statusText: meta.statusText,
      headers: meta.headers,
    });
    Object.defineProperty(response, 'url', { value: meta.url });
    return response;
  }
  Object.defineProperty(api, 'http', { value: Object.freeze({ fetch }), enumerable: true });
})();
