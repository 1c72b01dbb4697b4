// Shared pieces of the wallet, mining, chain, metrics and palette suites: a
// real node over the fixture chain whose wallet is the fixture miner's,
// restored through the node's own wallet route, and a page opened on it with
// setup already done in this browser.
import { after, before } from "node:test";
import { Node, launchBrowser, openPage, waitForApp, restoreMinerWallet, markSetupDone, BOUND_MS } from "./harness.mjs";
import { branchDataDir } from "./harness.mjs";

export const PASSWORD = "screens password";

export async function walletNode(options = {}) {
  const node = await Node.start(options);
  await restoreMinerWallet(node, PASSWORD);
  return node;
}

export async function status(node) {
  return JSON.parse(String((await node.get("/api/status")).body));
}

// A page on the node's screen `tab` with this browser's setup flag stored.
export async function screenPage(node, tab, { routes = [] } = {}) {
  const page = await openPage();
  await markSetupDone(page, node);
  for (const [pattern, handler] of routes) await page.route(pattern, handler);
  await page.goto(node.url + "#" + tab);
  await waitForApp(page, "app.initialized && app.status.wallet_unlocked === true");
  return page;
}

// Waits for the notification line to show a message matching `pattern`.
export async function expectFlashMatching(page, pattern, kind = "success") {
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

// The node and the browser of a suite file, both closed after its tests:
// `suite.node` (holding the fixture miner's wallet) and `suite.browser`.
export function walletSuite() {
  const suite = {};
  before(async () => {
    suite.browser = await launchBrowser();
    suite.node = await walletNode();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.node?.stop();
    suite.node?.remove();
  });
  return suite;
}

// A route handler that holds the node's answer to one request until
// `release()` and then answers with `rewrite(answer)`; `held` resolves once
// the request arrived.
export function lateAnswer(rewrite) {
  const late = {};
  let arrived;
  late.held = new Promise((resolve) => {
    arrived = resolve;
  });
  late.handler = async (route) => {
    const answer = JSON.parse(await (await route.fetch()).text());
    await new Promise((release) => {
      late.release = release;
      arrived();
    });
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(rewrite(answer)) }).catch(() => {});
  };
  return late;
}

// Like `walletSuite`, over the long fixture's chain up to the tip of the
// branch `branch`: `suite.node` holds the fixture miner's wallet.
export function branchWalletSuite(branch) {
  const suite = {};
  before(async () => {
    suite.node = await Node.start(branchDataDir(branch));
    await restoreMinerWallet(suite.node, PASSWORD);
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.node?.stop();
    suite.node?.remove();
  });
  return suite;
}
