// Runs in the shell's isolated script world of every frame. Page scripts
// cannot see this world, so they cannot reach the message handler or change
// what this script reports about the frame. Calls come from the page world
// as DOM events carrying text; answers go back the same way.
(() => {
  const handler = window.webkit && window.webkit.messageHandlers
    && window.webkit.messageHandlers.__panelwright_ipc__;
  if (!handler) return;
  const top = window.top === window ? '1' : '0';
  const ignore = () => {};
  window.addEventListener('__panelwright_invoke__', (event) => {
    // "ID\nCALL": the call's number, then the call as the page API wrote it.
    const text = event.detail;
    if (typeof text !== 'string') return;
    const cut = text.indexOf('\n');
    if (cut <= 0) return;
    const id = text.slice(0, cut);
    // One string to the native side: the top-frame flag, the frame's address
    // (a serialised URL never holds a line feed), a line feed, then the call.
    const url = window.location.href;
    if (url.indexOf('\n') !== -1) return;
    handler.postMessage(`${top}${url}\n${text.slice(cut + 1)}`).then((answer) => {
      // A call that the shell dropped gets no answer at all.
      if (typeof answer !== 'string') return;
      window.dispatchEvent(new CustomEvent('__panelwright_answer__', { detail: `${id}\n${answer}` }));
    }, ignore);
  });
})();
