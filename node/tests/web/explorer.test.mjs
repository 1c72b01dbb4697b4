// The chain explorer, metrics and palette against a real node over the
// fixture chain: the default selection and the fixture transfer, the
// transaction dialog, answers that arrive late never overwriting newer ones,
// the charts, and the palette's number and hash-prefix searches.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { appState, waitForApp, screenshot, BOUND_MS } from "./harness.mjs";
import { walletSuite, screenPage, lateAnswer } from "./screens_support.mjs";

const FIXTURE_TRANSFER = "f457ce2b7300400bda2712155771fb0666736da5f2ac42f49af5497c216344bd";
const suite = walletSuite();
let heartbeats;

// The fixture's Heartbeat summaries as the node answers them, read once.
async function fixtureHeartbeats() {
  heartbeats ??= JSON.parse(String((await suite.node.get("/api/heartbeats?limit=100")).body));
  return heartbeats;
}

// Holds the answers to matching requests until released, in any order.
function holdAnswers(matches) {
  const held = new Map();
  const handler = async (route) => {
    const url = route.request().url();
    const key = matches(url);
    if (!key) return route.continue();
    const response = await route.fetch();
    await new Promise((release) => held.set(key, release));
    await route.fulfill({ response });
  };
  const release = async (key) => {
    const deadline = Date.now() + BOUND_MS;
    while (!held.has(key)) {
      if (Date.now() > deadline) throw new Error("no request for " + key);
      await new Promise((done) => setTimeout(done, 20));
    }
    held.get(key)();
  };
  return { handler, release, isHeld: (key) => held.has(key) };
}

async function waitHeld(holder, key) {
  const deadline = Date.now() + BOUND_MS;
  while (!holder.isHeld(key)) {
    if (Date.now() > deadline) throw new Error("no request for " + key);
    await new Promise((done) => setTimeout(done, 20));
  }
}

describe("chain", () => {
  test("selects the newest Ledger block, lists the fixture transfer, and the dialog gives totals and focus back", async () => {
    await fixtureHeartbeats();
    const page = await screenPage(suite.node, "chain");
    const newest = heartbeats.find((block) => block.has_ledger_block);
    await waitForApp(page, `app.selectedBlockDetail && app.selectedBlockDetail.block_hash === "${newest.block_hash}"`);
    assert.equal(await appState(page, "app.selectedBlockChain"), "ledger");
    const card = page.locator(".item-card", { hasText: FIXTURE_TRANSFER });
    assert.match(await card.textContent(), /49\.99999 OZRA/);
    await screenshot(page, "chain");
    await card.click();
    const dialog = page.getByRole("dialog", { name: "Ledger transaction" });
    await dialog.waitFor({ timeout: BOUND_MS });
    assert.equal(await dialog.locator("[data-test=total-in]").textContent(), "50 OZRA");
    assert.equal(await dialog.locator("[data-test=total-out]").textContent(), "50 OZRA");
    const outputs = await dialog.locator(".flow-box strong").allTextContents();
    assert.deepEqual(outputs, ["Input 1", "Output 1", "Output 2", "Heartbeat miner fee", "Ledger winner fee"]);
    assert.match(await dialog.textContent(), /0\.005 OZRA/);
    await screenshot(page, "chain-transaction");
    // Tab stays inside the dialog.
    for (let i = 0; i < 3; i += 1) await page.keyboard.press("Tab");
    assert.ok(await page.evaluate(() => document.querySelector(".transaction-dialog").contains(document.activeElement)));
    await page.keyboard.press("Escape");
    await waitForApp(page, "app.selectedTransaction === null");
    await page.waitForFunction((hash) => document.activeElement && document.activeElement.textContent.includes(hash), FIXTURE_TRANSFER, { timeout: BOUND_MS });
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("a block detail answer for an earlier choice never replaces the later one", async () => {
    await fixtureHeartbeats();
    const [a, b] = [heartbeats[3], heartbeats[5]];
    const holder = holdAnswers((url) => {
      const hash = new URL(url).pathname.replace("/api/blocks/", "");
      return url.includes("/api/blocks/") && (hash === a.block_hash || hash === b.block_hash) ? hash : null;
    });
    const page = await screenPage(suite.node, "chain", { routes: [["**/api/blocks/*", holder.handler]] });
    await page.getByRole("tab", { name: "Heartbeat" }).click();
    await page.locator("#heartbeat-card-" + a.block_hash).click();
    await waitHeld(holder, a.block_hash);
    await page.locator("#heartbeat-card-" + b.block_hash).click();
    await holder.release(b.block_hash);
    await waitForApp(page, `app.selectedBlockDetail && app.selectedBlockDetail.block_hash === "${b.block_hash}"`);
    await holder.release(a.block_hash);
    await page.waitForResponse((response) => response.url().endsWith(a.block_hash), { timeout: BOUND_MS });
    await page.evaluate(() => new Promise((done) => setTimeout(done, 100)));
    assert.equal(await appState(page, "app.selectedBlockDetail.block_hash"), b.block_hash);
    assert.equal(await appState(page, "app.blockDetailBusy"), false);
    await page.context().close();
  });
});

describe("metrics", () => {
  test("charts of the fixture: ticks, the target line, the median, at most 300 points, and the range kept over a reload", async () => {
    await fixtureHeartbeats();
    const page = await screenPage(suite.node, "metrics");
    await waitForApp(page, "app.metricsRows.length > 0");
    assert.equal(await page.locator("[data-test=median]").textContent(), "60 s");
    const interval = page.locator("[data-chart=interval]");
    assert.deepEqual(await interval.locator(".chart-axis span").allTextContents(), ["150s", "100s", "50s", "0s"]);
    assert.equal(Number(await interval.locator("line.chart-target").getAttribute("y1")).toFixed(1), "83.2");
    for (const line of await page.locator("polyline.chart-line").all()) {
      const points = (await line.getAttribute("points")).trim().split(/\s+/);
      assert.ok(points.length >= 2 && points.length <= 300, String(points.length));
    }
    await screenshot(page, "metrics");
    await page.getByRole("button", { name: "Last 1000" }).click();
    await waitForApp(page, "!app.metricsBusy");
    assert.equal(await page.evaluate(() => window.localStorage.getItem("ozraMetricsRange")), "1000");
    await page.reload();
    await waitForApp(page, "app.initialized && app.metricsRows.length > 0");
    assert.equal(await appState(page, "app.metricsRange"), 1000);
    assert.equal(await page.getByRole("button", { name: "Last 1000" }).getAttribute("aria-pressed"), "true");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("a range switched twice shows the last range's rows only", async () => {
    await fixtureHeartbeats();
    // The answer for "All" is held and, should it ever be applied, holds two rows only.
    const all = lateAnswer((rows) => rows.slice(0, 2));
    const page = await screenPage(suite.node, "metrics", { routes: [["**/api/metrics", all.handler]] });
    await waitForApp(page, "app.metricsRows.length === 31");
    await page.getByRole("button", { name: "All", exact: true }).click();
    await all.held;
    await page.getByRole("button", { name: "Last 1000" }).click();
    await waitForApp(page, "!app.metricsBusy && app.metricsRange === 1000");
    all.release();
    await page.evaluate(() => new Promise((done) => setTimeout(done, 300)));
    assert.equal(await appState(page, "app.metricsRows.length"), 31);
    assert.equal(await appState(page, "app.metricsRange"), 1000);
    await page.context().close();
  });
});

describe("palette", () => {
  test("finds a Heartbeat by number and a block by hash prefix", async () => {
    await fixtureHeartbeats();
    const page = await screenPage(suite.node, "dashboard");
    const target = heartbeats.find((block) => Number(block.height) === 12);
    const cases = [
      { query: "h 12", title: "Heartbeat #12", screen: "chain", hash: target.block_hash, chain: "heartbeat" },
      { query: target.block_hash.slice(0, 12), title: "Heartbeat #12", screen: "chain", hash: target.block_hash, chain: "heartbeat" },
      { query: "l 4", title: "Ledger block #4", screen: "chain", hash: heartbeats.find((b) => b.has_ledger_block).block_hash, chain: "ledger" },
    ];
    for (const { query, title, screen, hash, chain } of cases) {
      await page.locator(".palette-trigger").click();
      await page.locator("[role=combobox]").fill(query);
      const titles = await page.locator(".palette-title").allTextContents();
      assert.equal(titles[0], title, query);
      await page.keyboard.press("Enter");
      await waitForApp(page, `app.tab === "${screen}" && app.selectedBlock && app.selectedBlock.block_hash === "${hash}" && app.selectedBlockChain === "${chain}"`);
    }
    // Arrows wrap both ways.
    await page.locator(".palette-trigger").click();
    const count = await appState(page, "app.palette.results.length");
    // Pressed on the field itself: the palette moves focus there only after it renders.
    const field = page.locator("[role=combobox]");
    await field.press("ArrowUp");
    assert.equal(await appState(page, "app.palette.active"), count - 1);
    await field.press("ArrowDown");
    assert.equal(await appState(page, "app.palette.active"), 0);
    await page.keyboard.press("Escape");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
