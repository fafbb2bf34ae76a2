// Runs in the shell's isolated script world of every frame. Page scripts
// cannot see this world, so they cannot reach the message handler or change
// what this script reports about the frame. Calls come from the page world
// as DOM events carrying JSON text; answers go back the same way.
(() => {
  const handler = window.webkit && window.webkit.messageHandlers
    && window.webkit.messageHandlers.__panelwright_ipc__;
  if (!handler) return;
  const top = window.top === window;
  window.addEventListener('__panelwright_invoke__', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    let id;
    try {
      id = JSON.parse(text).id;
    } catch (_) {
      return;
    }
    const message = JSON.stringify({ call: text, url: window.location.href, top });
    handler.postMessage(message).then((answer) => {
      // A call that the shell dropped gets no answer at all.
      if (typeof answer !== 'string') return;
      window.dispatchEvent(new CustomEvent('__panelwright_answer__', {
        detail: JSON.stringify({ id, answer }),
      }));
    }, () => {});
  });
})();
