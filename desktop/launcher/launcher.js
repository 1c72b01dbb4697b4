'use strict';
// Waits until the desktop reports its own node ready, then hands the operator
// token to the node's web interface in the address fragment. Only the
// desktop's word counts, never a server merely answering on the port, so a
// stranger on that port gets neither the token nor the desktop commands.

const OZRA_MANAGEMENT_URL = 'http://127.0.0.1:8080/';
const OZRA_TOKEN_RETRY_MS = 300;
const OZRA_START_FAILED = 'Could not start the local node: ';

// A port held by another program: most often the node's system service on
// this machine, which listens on the same addresses by default.
const OZRA_PORT_TAKEN = /Address already in use|\(os error 98\)/;
const OZRA_PORT_TAKEN_HINT = 'Another program already listens on this address. The ozra-sidecar service may be '
  + 'running on this computer: stop it (sudo systemctl stop ozra-sidecar), or give it other ports in '
  + '/etc/ozra/ozra-sidecar.conf, since this window\'s node always uses 127.0.0.1:8080. Then start ozra again.';

// What to do about a failure, or nothing when the error says nothing of it.
function launcherErrorHint(text) {
  return OZRA_PORT_TAKEN.test(text) ? OZRA_PORT_TAKEN_HINT : '';
}

function launcherErrorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

// env: invoke(command) → Promise, pill (the status element), text (its text
// element), hint (the element for what to do after a failure, hidden until
// then), replaceLocation(url), now() in ms, later(fn, ms).
function startLauncher(env) {
  const started = env.now();
  const ask = () => {
    let answer;
    try {
      answer = Promise.resolve(env.invoke('desktop_operator_token'));
    } catch (error) {
      answer = Promise.reject(error);
    }
    answer.then((token) => {
      if (typeof token === 'string' && token !== '') {
        env.replaceLocation(OZRA_MANAGEMENT_URL + '#operator-token=' + encodeURIComponent(token));
        return;
      }
      const seconds = Math.floor((env.now() - started) / 1000);
      env.text.textContent = 'Waiting for ' + OZRA_MANAGEMENT_URL + ' (' + seconds + ' s)';
      env.later(ask, OZRA_TOKEN_RETRY_MS);
    }, (error) => {
      const text = launcherErrorText(error);
      env.pill.classList.add('error');
      env.text.textContent = OZRA_START_FAILED + text;
      const hint = launcherErrorHint(text);
      if (hint && env.hint) {
        env.hint.textContent = hint;
        env.hint.hidden = false;
      }
    });
  };
  ask();
}

// A ready node hands over at the first answer, and the node's page takes far
// longer to paint than this one: the launcher lets one frame be painted
// before it asks, so that the window never stays blank meanwhile. A hidden
// page paints no frames and starts at once.
function afterFirstFrame(doc, requestFrame, start) {
  if (doc.visibilityState === 'hidden') {
    start();
    return;
  }
  requestFrame(() => requestFrame(start));
}

if (typeof module === 'object' && module.exports) {
  module.exports = { startLauncher, afterFirstFrame, OZRA_MANAGEMENT_URL, OZRA_TOKEN_RETRY_MS, OZRA_PORT_TAKEN_HINT };
} else {
  afterFirstFrame(document, (fn) => window.requestAnimationFrame(fn), () => startLauncher({
    invoke: (command) => {
      if (!window.ozraDesktop) throw new Error('the desktop bridge is missing');
      return window.ozraDesktop.invoke(command);
    },
    pill: document.getElementById('status'),
    text: document.getElementById('status-text'),
    hint: document.getElementById('status-hint'),
    replaceLocation: (url) => window.location.replace(url),
    now: () => Date.now(),
    later: (fn, ms) => window.setTimeout(fn, ms),
  }));
}
