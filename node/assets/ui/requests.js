// ===== Requests, operator token, permissions, notifications =====

// GET on the page's own origin, with its whole body text; aborted after
// OZRA_REQUEST_TIMEOUT_MS or by the caller's signal.
async function ozraReadResponse(path, headers, signal) {
  if (typeof AbortController === "undefined") {
    const response = await fetch(path, { headers, cache: "no-store" });
    return { response, text: await response.text() };
  }
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, OZRA_REQUEST_TIMEOUT_MS);
  const forward = () => controller.abort();
  if (signal) {
    if (signal.aborted) controller.abort();
    else signal.addEventListener("abort", forward, { once: true });
  }
  try {
    const response = await fetch(path, { headers, cache: "no-store", signal: controller.signal });
    const text = await response.text();
    return { response, text };
  } catch (error) {
    if (timedOut) {
      throw new Error(path + " did not answer within " + OZRA_REQUEST_TIMEOUT_MS / 1000 + " seconds");
    }
    throw error;
  } finally {
    clearTimeout(timer);
    if (signal) signal.removeEventListener("abort", forward);
  }
}

// The first refresh's reads, sent as soon as the script runs: the node
// answers while the browser is still parsing the page and Alpine.js mounts
// it. The first refresh takes each of them once instead of asking again.
const ozraEarlyReads = new Map();

function ozraStartEarlyReads(paths) {
  for (const path of paths) {
    const read = ozraReadResponse(path, ozraRequestMethods.headers());
    // The refresh that takes it reports a failure; until then it is not unhandled.
    read.catch(() => {});
    ozraEarlyReads.set(path, read);
  }
}

const ozraRequestMethods = {
  headers(management = false) {
    const headers = { Accept: "application/json" };
    if (!management) return headers;
    headers["Content-Type"] = "application/json";
    const token = this.storedOperatorToken();
    if (token) headers.Authorization = "Bearer " + token;
    return headers;
  },
  async readResponse(path, signal) {
    if (!signal && ozraEarlyReads.has(path)) {
      const early = ozraEarlyReads.get(path);
      ozraEarlyReads.delete(path);
      return early;
    }
    return ozraReadResponse(path, this.headers(), signal);
  },
  parseResponseText(text) {
    return ozraParseResponseText(text);
  },
  async responseJson(response) {
    return ozraParseResponseText(await response.text());
  },
  async getJson(path, signal) {
    const { response, text } = await this.readResponse(path, signal);
    const body = ozraParseResponseText(text);
    if (!response.ok) {
      const error = new Error((ozraIsObject(body) && body.error) || path + " returned " + response.status);
      error.status = response.status;
      throw error;
    }
    return body;
  },
  async getCheckedJson(path, valid) {
    const { response, text } = await this.readResponse(path);
    let body;
    let parsed = false;
    if (text !== "") {
      try {
        body = JSON.parse(text);
        parsed = true;
      } catch (_) {
        parsed = false;
      }
    }
    if (!response.ok) {
      const error = new Error((parsed && ozraIsObject(body) && body.error) || text || path + " returned " + response.status);
      error.status = response.status;
      throw error;
    }
    if (!parsed || !valid(body)) {
      console.error("unexpected response", path, response.status, text.slice(0, 300));
      throw new Error(path + " returned an unexpected response");
    }
    return body;
  },
  async postJson(path, body) {
    const headers = this.headers(true);
    const response = await fetch(path, { method: "POST", headers, body: JSON.stringify(body), cache: "no-store" });
    const answer = ozraParseResponseText(await response.text());
    if (!response.ok) {
      // A token the node no longer accepts is dropped so that the form asks again.
      if (response.status === 401 && headers.Authorization) this.dropOperatorToken();
      const error = new Error((ozraIsObject(answer) && answer.error) || path + " returned " + response.status);
      error.status = response.status;
      throw error;
    }
    return answer;
  },
  captureDesktopToken() {
    ozraCaptureDesktopToken();
  },
  storedOperatorToken() {
    return ozraStoredOperatorToken();
  },
  hasOperatorToken() {
    return this.tokenStored;
  },
  dropOperatorToken() {
    ozraForgetOperatorToken();
    this.tokenStored = false;
    if (this.setupReady) this.syncLoginVisibility();
  },
  saveOperatorToken() {
    const token = this.operatorToken.trim();
    if (token.length < 32) {
      this.notify("An operator token has at least 32 characters", "error");
      return;
    }
    try {
      window.sessionStorage.setItem(OZRA_TOKEN_KEY, token);
    } catch (_) {
      this.notify("Session storage is unavailable in this browser", "error");
      return;
    }
    this.operatorToken = "";
    this.tokenStored = true;
    this.notify("Operator token saved for this browser session");
    this.refresh(true);
  },
  tokenFormOffered() {
    return this.status.management_requires_token === true && !this.tokenStored;
  },
  browserCanManage() {
    return (
      this.status.management_enabled === true && (this.status.management_requires_token !== true || this.tokenStored)
    );
  },
  canManage() {
    return this.browserCanManage() && this.status.wallet_unlocked === true;
  },
  notify(message, kind = "success") {
    clearTimeout(this.flashTimer);
    this.flash = { message: String(message), kind };
    this.flashTimer = setTimeout(() => {
      this.flash = null;
      this.flashTimer = null;
    }, OZRA_NOTIFICATION_MS);
  },
};

