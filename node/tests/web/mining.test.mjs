// The mining screen against a real node holding the fixture miner's wallet:
// Heartbeat mining switched on with a measured hash rate, a manual ticket
// priced by the node and shown in the mempool, and a results window switched
// twice showing only the last window's results.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { appState, waitForApp, screenshot, BOUND_MS } from "./harness.mjs";
import { walletSuite, screenPage, expectFlashMatching, recordPosts, lateAnswer } from "./screens_support.mjs";

const suite = walletSuite();

describe("mining", () => {
  test("a manual ticket priced by the node is submitted as integers and shown in the mempool", async () => {
    const page = await screenPage(suite.node, "mining");
    const posts = recordPosts(page, "/api/mining-tickets");
    await waitForApp(page, "app.ticket.quote !== null && app.ticket.budget !== ''");
    const quote = await appState(page, "app.ticket.quote");
    assert.equal(await page.locator("#ticket-budget").inputValue(), await appState(page, `app.amountLabel(${quote.recommended_budget})`));
    await page.getByRole("button", { name: "Submit ticket" }).click();
    await expectFlashMatching(page, /^Mining ticket [0-9a-f]{9}…[0-9a-f]{7} submitted$/);
    assert.deepEqual(posts.map((body) => JSON.parse(body)), [{ budget: quote.recommended_budget, duration: 10, fee: 1 }]);
    const mempool = JSON.parse(String((await suite.node.get("/api/mempool")).body));
    assert.equal(mempool.mining_tickets.length, 1);
    await screenshot(page, "mining");
    await page.locator(".tab", { hasText: "Chain" }).click();
    const card = page.locator(".mempool-card", { hasText: "Mining ticket" });
    await card.waitFor({ timeout: BOUND_MS });
    assert.match(await card.textContent(), /10 Heartbeats/);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("a results window switched twice shows the last window's results only", async () => {
    // The answer for "week" is held and, should it ever be applied, claims 999 Heartbeats.
    const week = lateAnswer((answer) => ({ ...answer, heartbeats: 999 }));
    const page = await screenPage(suite.node, "mining", { routes: [["**/api/wallet/mining-summary?window=week", week.handler]] });
    await waitForApp(page, "app.miningSummary !== null");
    await page.getByRole("group", { name: "Results window" }).getByRole("button", { name: "Week" }).click();
    await week.held;
    await page.getByRole("group", { name: "Results window" }).getByRole("button", { name: "All" }).click();
    week.release();
    await waitForApp(page, "app.miningSummary !== null && !app.miningSummaryBusy");
    assert.equal(await appState(page, "app.miningSummaryWindow"), "all");
    assert.equal(await appState(page, "app.miningSummary.heartbeats"), 30);
    assert.equal(await page.evaluate(() => window.localStorage.getItem("ozraMiningWindow")), "all");
    await page.context().close();
  });

  test("Heartbeat mining switched on shows a measured hash rate after two status samples", async () => {
    const page = await screenPage(suite.node, "mining");
    const posts = recordPosts(page, "/api/hash-mining");
    await page.locator("#mining-workers").fill("0");
    await page.locator("#mining-workers").dispatchEvent("change");
    await expectFlashMatching(page, /^Heartbeat mining will use 1 worker$/);
    await page.getByRole("checkbox", { name: "Off" }).check();
    await expectFlashMatching(page, /^Heartbeat mining enabled/);
    await waitForApp(page, "app.mining.hashrate !== null && app.mining.hashrate > 0");
    assert.match(await page.locator("[data-test=hashrate]").textContent(), /^\d+(\.\d+)? [kMG]?H\/s$/);
    assert.deepEqual(posts.map((body) => JSON.parse(body)), [{ enabled: false, workers: 1 }, { enabled: true, workers: 1 }]);
    await page.getByRole("checkbox", { name: "On" }).uncheck();
    await expectFlashMatching(page, /^Heartbeat mining disabled$/);
    await page.context().close();
  });
});
