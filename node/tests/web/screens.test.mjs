// The dashboard, the status bar and the P2P screen over real nodes: a node on
// the fixture chain holding the fixture miner's wallet, and a second node
// that starts from genesis and syncs from it once the P2P screen adds it.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Node, launchBrowser, openPage, waitForApp, appState, screenshot, restoreMinerWallet, expectFlash, markSetupDone } from "./harness.mjs";

let source;
let fresh;
let browser;

before(async () => {
  source = await Node.start();
  fresh = await Node.start({ empty: true, args: ["--p2p", "127.0.0.2:0"] });
  browser = await launchBrowser();
  await restoreMinerWallet(source);
});

after(async () => {
  await browser?.close();
  for (const node of [source, fresh]) {
    await node?.stop();
    node?.remove();
  }
});

async function screensPage(node, fragment = "") {
  const page = await openPage();
  await markSetupDone(page, node);
  await page.goto(node.url + fragment);
  await waitForApp(page, "app.initialized && app.setupReady && app.peersLoaded");
  return page;
}

async function tiles(page) {
  return page.locator(".tile").evaluateAll((buttons) =>
    buttons.map((button) => [...button.querySelectorAll(".tile-label, .tile-value, .tile-detail")].map((part) => part.textContent.trim())));
}


describe("dashboard", () => {
  test("shows the fixture chain, the wallet's Heartbeats and a pending transfer", async () => {
    const heartbeats = JSON.parse((await source.get("/api/heartbeats?limit=100")).body.toString());
    const page = await screensPage(source);
    assert.deepEqual((await tiles(page)).map(([label]) => label), [
      "Heartbeat chain", "Ledger chain", "Network", "Heartbeat mining", "Ledger mining", "Mempool",
    ]);
    const before = await tiles(page);
    assert.deepEqual(before[0].slice(1, 2), ["#30"]);
    assert.deepEqual(before[1].slice(1, 2), ["#4"]);
    assert.deepEqual(before[2].slice(1), ["Isolated", "No peers connected"]);
    assert.deepEqual(before[3].slice(1), ["Off", "Proof of Work"]);
    assert.deepEqual(before[5].slice(1), ["0 pending", "0 transactions \u00b7 0 tickets"]);

    const strip = page.locator(".pulse-strip");
    await page.waitForFunction((count) => document.querySelectorAll(".pulse-strip .pulse-bar").length === count, heartbeats.length);
    assert.equal(await strip.locator(".pulse-slot").count(), 1 + heartbeats.length);
    assert.equal(await strip.locator(".pulse-searching").getAttribute("title"), "Heartbeat #31 \u00b7 being searched");
    const ledgerHeights = heartbeats.filter((row) => row.has_ledger_block).map((row) => row.height);
    assert.equal(await strip.locator(".pulse-ledger").count(), ledgerHeights.length);
    // Every other Heartbeat but genesis was mined by the fixture miner, whose wallet the node holds.
    assert.equal(await strip.locator(".pulse-mined").count(), heartbeats.length - ledgerHeights.length - 1);
    assert.match(await strip.locator(".pulse-bar").first().getAttribute("title"), /^Heartbeat #30 · \d+ h ago · Ledger block · mined by you$/);
    assert.equal(await page.locator(".pulse-axis > span").last().textContent(), "#0");
    assert.match(await page.locator(".strip-head h2").textContent(), /last 31 Heartbeats/);

    const submitted = await source.post("/api/ledger-transactions", { recipient: "ab".repeat(32), amount: 250000, fee: 1000 });
    assert.equal(submitted.status, 200, JSON.stringify(submitted.json));
    await page.evaluate(() => window.Alpine.$data(document.body).refresh(true));
    await waitForApp(page, "app.pendingCount() === 1");
    assert.deepEqual((await tiles(page))[5].slice(1), ["1 pending", "1 transaction \u00b7 0 tickets"]);
    await screenshot(page, "dashboard-fixture-light");
    await page.locator(".tile").nth(2).click();
    await waitForApp(page, "app.tab === 'p2p'");

    // A bar opens its own block, in the Ledger chain when it carries a Ledger block.
    const plain = heartbeats.findIndex((row) => !row.has_ledger_block);
    for (const index of [0, plain, heartbeats.length - 1]) {
      const row = heartbeats[index];
      await page.evaluate(() => window.Alpine.$data(document.body).setTab("dashboard"));
      await page.locator(".pulse-strip .pulse-bar").nth(index).click();
      await waitForApp(page, `app.tab === 'chain' && app.selectedBlock && app.selectedBlock.block_hash === ${JSON.stringify(row.block_hash)}`);
      assert.equal(await appState(page, "app.selectedBlockChain"), row.has_ledger_block ? "ledger" : "heartbeat", `bar ${index}`);
    }
    await page.evaluate(() => window.Alpine.$data(document.body).setTab("dashboard"));
    await page.locator(".pulse-strip .pulse-searching").click();
    assert.equal(await appState(page, "app.tab"), "dashboard");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("node-state labels follow the peers' heights", async () => {
    const page = await screensPage(source);
    for (const [local, peer, syncing, label, bar] of [
      [100, 101, false, "Connected", null],
      [100, 102, true, "Syncing 98%", "Heartbeat 100 of 102 \u00b7 98%"],
      [0, 50, true, "Syncing 0%", "Heartbeat 0 of 50 \u00b7 0%"],
      [30, 30, true, "Syncing", null],
    ]) {
      await page.evaluate(([local, peer, syncing]) => {
        const app = window.Alpine.$data(document.body);
        clearTimeout(app.pollTimer);
        app.status = Object.assign({}, app.status, { heartbeat_height: local });
        app.peers = [{ address: "127.0.0.9:9444", direction: "outbound", heartbeat_height: peer, syncing: syncing && peer === local }];
      }, [local, peer, syncing]);
      assert.equal(await appState(page, "app.networkLabel()"), label);
      const card = page.locator(".sync-card");
      if (syncing) {
        await card.waitFor();
        if (bar) assert.match(await card.textContent(), new RegExp(bar.replace(/[·%]/g, ".")));
        else assert.match(await card.textContent(), /Fetching the network's chain/);
        assert.equal(await page.locator(".tile").nth(0).locator(".tile-detail").textContent(), label);
      } else {
        await card.waitFor({ state: "hidden" });
      }
    }
    await page.context().close();
  });
});

describe("P2P screen", () => {
  test("adds the other node trimmed, syncs from it, refuses a duplicate and removes it", async () => {
    const page = await screensPage(fresh, "#p2p");
    assert.equal(await page.locator("section[aria-label=P2P] .fact-value").nth(2).textContent(), "Unknown");
    assert.equal(await page.locator("section[aria-label=P2P] .fact-value").nth(3).textContent(), "No peers");
    const posts = [];
    page.on("request", (request) => request.method() === "POST" && posts.push(request.postDataJSON()));
    const field = page.getByLabel("Peer address");
    await field.fill("  " + source.p2p + " ");
    await page.getByRole("button", { name: "Add peer" }).click();
    await expectFlash(page, "Connecting to " + source.p2p);
    assert.deepEqual(posts, [{ action: "add", address: source.p2p }]);
    assert.equal(await field.inputValue(), "");
    const row = page.locator(".panel").filter({ hasText: "Configured peers" }).locator("tbody tr");
    assert.equal(await row.locator("td").nth(1).textContent(), "Added");
    await row.locator("td").nth(2).getByText("Connected", { exact: true }).waitFor({ timeout: 60000 });

    await waitForApp(page, "app.status.heartbeat_height === 30 && app.networkLabel() === 'Connected'");
    assert.equal((await page.locator(".statusbar .status-item").nth(1).textContent()).trim(), "1 peer");
    const peerRow = page.locator(".panel").filter({ hasText: "Connected nodes" }).locator("tbody tr");
    assert.equal(await peerRow.locator("td").nth(1).textContent(), "outbound");
    assert.equal(await page.locator("section[aria-label=P2P] .fact-value").nth(3).textContent(), "Up to date");
    await screenshot(page, "p2p-light");

    await field.fill(source.p2p);
    await page.getByRole("button", { name: "Add peer" }).click();
    await expectFlash(page, source.p2p + " is already a configured peer", "error");
    assert.equal(await field.inputValue(), source.p2p);
    await row.getByRole("button", { name: "Remove" }).click();
    await expectFlash(page, "Removed " + source.p2p);
    await page.getByText("No outbound peers configured. Add one to join an existing network.").waitFor();
    await page.context().close();
  });
});
