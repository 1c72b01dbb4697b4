// Shared pieces of the wallet, mining, chain, metrics and palette suites: a
// real node over the fixture chain whose wallet is the fixture miner's,
// restored through the node's own wallet route, and a page opened on it with
// setup already done in this browser.
import assert from "node:assert/strict";
import { Node, openPage, waitForApp, appState, minerPhrase, BOUND_MS } from "./harness.mjs";

export const PASSWORD = "screens password";

export async function walletNode(options = {}) {
  const node = await Node.start(options);
  const restored = await node.post("/api/wallet", { action: "restore", password: PASSWORD, recovery_phrase: minerPhrase() });
  assert.equal(restored.status, 200, JSON.stringify(restored.json));
  return node;
}

export async function status(node) {
  return JSON.parse(String((await node.get("/api/status")).body));
}

// A page on the node's screen `tab` with this browser's setup flag stored.
export async function screenPage(node, tab, { routes = [], storage = {} } = {}) {
  const page = await openPage();
  const { node_instance_id: instance } = await status(node);
  const stored = { ["ozraSetupComplete:" + instance]: "true", ...storage };
  await page.addInitScript((entries) => {
    for (const [key, value] of Object.entries(entries)) window.localStorage.setItem(key, value);
  }, stored);
  for (const [pattern, handler] of routes) await page.route(pattern, handler);
  await page.goto(node.url + "#" + tab);
  await waitForApp(page, "app.initialized && app.status.wallet_unlocked === true");
  return page;
}

export async function flash(page, kind = "success") {
  await page.waitForFunction(
    (wanted) => {
      const app = window.Alpine.$data(document.body);
      return app.flash && app.flash.kind === wanted;
    },
    kind,
    { timeout: BOUND_MS },
  );
  return appState(page, "app.flash.message");
}

export async function expectFlash(page, pattern, kind = "success") {
  await page.waitForFunction(
    ({ source, wanted }) => {
      const app = window.Alpine.$data(document.body);
      return app.flash && app.flash.kind === wanted && new RegExp(source).test(app.flash.message);
    },
    { source: pattern.source, wanted: kind },
    { timeout: BOUND_MS },
  );
}

// Collects the bodies of the page's POSTs to one path.
export function recordPosts(page, path) {
  const bodies = [];
  page.on("request", (request) => {
    if (request.method() === "POST" && new URL(request.url()).pathname === path) bodies.push(request.postData());
  });
  return bodies;
}
