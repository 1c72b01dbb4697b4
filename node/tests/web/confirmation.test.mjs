// A transfer sent from the wallet screen and confirmed by a block the node
// mines itself. The node holds the fixture's main chain up to Heartbeat 9,
// whose lottery the fixture miner's ticket won and whose Ledger block the
// fixture leaves to the next Heartbeat: the node's Ledger miner signs a
// candidate with the pending transfer for that win, and one block from the
// node's own mine-now route carries it. The only block mined in the browser
// suites: about 2^26 hashes.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { fixtureDataDir, launchBrowser, appState, screenshot, BOUND_MS } from "./harness.mjs";
import { walletNode, screenPage, status, expectFlashMatching, recordPosts } from "./screens_support.mjs";

const RECIPIENT = "b33da563c5cc1f65a562670b1eed23fc0c365bd0cce04d454c1149ee82610ae6";
// A real block search in the sanitized build: minutes on a loaded machine.
const MINING_BOUND_MS = 10 * 60_000;

let node;
let browser;

before(async () => {
  node = await walletNode(fixtureDataDir(9));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await node?.stop();
  node?.remove();
});

// The node's saved mempool (written every few seconds when the pools moved),
// or null before its first save.
function savedMempool() {
  try {
    return JSON.parse(readFileSync(join(node.dataDir, "mempool.json"), "utf8"));
  } catch {
    return null;
  }
}

async function waitFor(what, check, bound = BOUND_MS) {
  const end = Date.now() + bound;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("no " + what + " within " + bound / 1000 + " s");
    await new Promise((again) => setTimeout(again, 100));
  }
}

describe("a transfer confirmed by the node's own block", () => {
  test("is listed as pending Sent, then confirmed in the block mine-now made", async () => {
    assert.equal((await status(node)).heartbeat_height, 9);
    const page = await screenPage(node, "wallet");
    const posts = recordPosts(page, "/api/ledger-transactions");
    await page.locator("#transfer-recipient").fill(RECIPIENT.toUpperCase());
    await page.locator("#transfer-amount").fill("0.25");
    await page.getByRole("button", { name: "Review" }).click();
    const dialog = page.getByRole("dialog", { name: "Confirm transfer" });
    await dialog.waitFor({ timeout: BOUND_MS });
    assert.equal(await dialog.locator("[data-test=recipient]").textContent(), RECIPIENT);
    await dialog.getByRole("button", { name: "Confirm and send" }).click();
    await expectFlashMatching(page, /^Ledger transaction [0-9a-f]{9}…[0-9a-f]{7} submitted$/);
    assert.deepEqual(posts, [JSON.stringify({ recipient: RECIPIENT, amount: 25000000, fee: 1000 })]);

    const mempool = JSON.parse((await node.get("/api/mempool")).body.toString());
    assert.equal(mempool.ledger_transactions.length, 1);
    const id = mempool.ledger_transactions[0].id;
    const row = page.locator(".activity-row").filter({ has: page.locator(`button[title="${id}"]`) });
    await row.getByText("Pending", { exact: true }).waitFor({ timeout: BOUND_MS });
    assert.equal(await row.locator(".activity-main strong").textContent(), "Sent");

    // The Ledger miner's signed candidate for the win at Heartbeat 9, holding
    // the transfer (the one transaction of the pool), as the node saved it.
    await waitFor("saved candidate", () => {
      const saved = savedMempool();
      return saved && saved.transactions.length === 1 && saved.candidates.some((candidate) =>
        candidate.header.lottery_height === 9 &&
        JSON.stringify(candidate.transactions) === JSON.stringify(saved.transactions));
    });

    const workers = Math.min(4, (await status(node)).heartbeat_mining_max_workers);
    assert.equal((await node.post("/api/hash-mining", { enabled: false, workers })).status, 200);
    const mined = await fetch(node.origin + "/api/hash-mining/heartbeat", {
      method: "POST",
      headers: { origin: node.origin },
      signal: AbortSignal.timeout(MINING_BOUND_MS),
    });
    assert.equal(mined.status, 200);
    const block = await mined.json();
    assert.equal(block.height, 10);

    await page.evaluate(() => window.Alpine.$data(document.body).refresh(true));
    await row.getByText("Confirmed", { exact: true }).waitFor({ timeout: BOUND_MS });
    const meta = (await row.locator(".activity-meta").textContent()).replace(/\s+/g, " ").trim();
    assert.match(meta, /^To b33da563c…2610ae6 · Heartbeat #10 · /);
    assert.equal(await appState(page, "app.activity.pending.length"), 0);
    const detail = JSON.parse((await node.get("/api/blocks/" + block.hash)).body.toString());
    assert.ok(JSON.stringify(detail).includes(id), "the mined block carries the transfer");
    await screenshot(page, "wallet-confirmed");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
