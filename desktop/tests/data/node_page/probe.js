// Run inside a frame: tries every way a frame might reach the desktop bridge
// with the node page's commands and tells the top page what happened.
(async () => {
  const report = { name: window.name, bridge: typeof window.ozraDesktop, handler: false, outcomes: {} };
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.ozraDesktop;
  report.handler = Boolean(handler);
  const calls = {
    switch_desktop_network: { network: 'Nowhere' },
    check_desktop_update: null,
    open_url: { url: 'file:///etc/passwd' },
  };
  for (const [command, args] of Object.entries(calls)) {
    const message = { command, args };
    let posted = 'no handler';
    if (handler) {
      try {
        await handler.postMessage(message);
        posted = 'answered';
      } catch (error) {
        const text = (error && typeof error.message === 'string') ? error.message : String(error);
        posted = text.includes('is not allowed on this page') ? 'refused' : 'answered';
      }
    }
    // The event the page side of the bridge raises for a call, raised here instead.
    const call = new CustomEvent('ozra-desktop-call', { detail: JSON.stringify({ id: 1, message }), cancelable: true });
    const taken = !window.dispatchEvent(call);
    report.outcomes[command] = posted + (taken ? ', event taken' : ', event not taken');
  }
  parent.postMessage(JSON.stringify(report), '*');
})();
