// ===== Operator token (captured before Alpine.js starts) =====

// Where session storage refuses the token, it lives here for the page's life.
let ozraMemoryToken = "";

function ozraSessionToken() {
  try {
    return window.sessionStorage.getItem(OZRA_TOKEN_KEY) || "";
  } catch (_) {
    return "";
  }
}

function ozraStoredOperatorToken() {
  return ozraSessionToken() || ozraMemoryToken;
}

function ozraForgetOperatorToken() {
  ozraMemoryToken = "";
  try {
    window.sessionStorage.removeItem(OZRA_TOKEN_KEY);
  } catch (_) {
    // Nothing was stored there.
  }
}

// Takes a token handed over in the fragment and removes the whole fragment
// from the address, so that it stays neither there nor in the history.
function ozraCaptureDesktopToken() {
  const hash = window.location.hash;
  const token = ozraTokenFromFragment(hash);
  if (token === null && !/(?:^#|&)operator-token=/.test(hash)) return;
  if (token) {
    try {
      window.sessionStorage.setItem(OZRA_TOKEN_KEY, token);
    } catch (_) {
      ozraMemoryToken = token;
    }
  }
  try {
    window.history.replaceState(window.history.state, "", window.location.pathname + window.location.search);
  } catch (_) {
    window.location.hash = "";
  }
}

// Per component: the running refresh, the queued one and whether every
// request for the queued one was silent.
const ozraRefreshRequests = new WeakMap();

