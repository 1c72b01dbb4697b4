// Screens exist in the document only while they are shown: a hidden screen is
// neither bound nor laid out. What a screen holds lives in the component, so
// it survives leaving the screen, and the parts that keep handles on a
// screen's elements (the chain rails, the activity sentinel) find the new
// elements when the screen comes back.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { appState, waitForApp, screenshot, openPage, markSetupDone, BOUND_MS } from "./harness.mjs";
import { walletSuite, screenPage } from "./screens_support.mjs";

const suite = walletSuite();

const SCREENS = [
  ["dashboard", "Dashboard", ".tiles"],
  ["wallet", "Wallet", ".wallet-band"],
  ["mining", "Mining", ".mining-band"],
  ["pool", "Pool", "#ozra-pool-port"],
  ["p2p", "P2P", "#ozra-peer-address"],
  ["chain", "Chain", ".rail"],
  ["metrics", "Metrics", ".metrics-head"],
  ["settings", "Settings", ".settings-row"],
];

async function mountedScreens(page) {
  return page.locator("main section.screen").evaluateAll((sections) => sections.map((section) => section.getAttribute("aria-label")));
}

describe("screens in the document", () => {
  test("only the shown screen is in the document, from the fragment and after each tab change", async () => {
    const page = await screenPage(suite.node, "metrics");
    assert.deepEqual(await mountedScreens(page), ["Metrics"]);
    for (const [id, label, marker] of SCREENS) {
      await page.evaluate((tab) => window.Alpine.$data(document.body).setTab(tab), id);
      await page.locator(`main section.screen[aria-label="${label}"] ${marker}`).first().waitFor({ state: "attached" });
      assert.deepEqual(await mountedScreens(page), [label], id);
      for (const [other, , otherMarker] of SCREENS) {
        if (other === id || otherMarker === ".rail") continue;
        assert.equal(await page.locator(`main ${otherMarker}`).count(), 0, `${otherMarker} of ${other} while ${id} is shown`);
      }
    }
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("typed fields and the chosen block survive leaving the screen", async () => {
    const page = await screenPage(suite.node, "p2p");
    await page.getByLabel("Peer address").fill("127.0.0.7:9444");
    await page.getByRole("button", { name: "Chain", exact: true }).click();
    await waitForApp(page, "app.selectedBlock !== null");
    await page.getByRole("tab", { name: "Heartbeat" }).click();
    const chosen = page.locator(".rail .block-card[id^='heartbeat-card-']").nth(3);
    const hash = (await chosen.getAttribute("id")).replace("heartbeat-card-", "");
    await chosen.click();
    await waitForApp(page, `app.selectedBlock && app.selectedBlock.block_hash === '${hash}'`);

    await page.getByRole("button", { name: "P2P", exact: true }).click();
    assert.equal(await page.getByLabel("Peer address").inputValue(), "127.0.0.7:9444");
    await page.getByRole("button", { name: "Chain", exact: true }).click();
    await page.locator(`#heartbeat-card-${hash}.selected`).waitFor();
    assert.equal(await appState(page, "app.selectedBlock.block_hash"), hash, "coming back keeps the chosen block");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("the chain rails and the activity sentinel are the shown screen's elements after coming back", async () => {
    const page = await screenPage(suite.node, "chain");
    await page.getByRole("tab", { name: "Heartbeat" }).click();
    await waitForApp(page, "app.chainRailState('heartbeat').width > 0");
    for (const tab of ["dashboard", "chain"]) {
      await page.evaluate((id) => window.Alpine.$data(document.body).setTab(id), tab);
    }
    await waitForApp(page, "app.chainRailState('heartbeat').width > 0");
    assert.equal(
      await page.evaluate(() => window.Alpine.$data(document.body).$refs.heartbeatRail === document.querySelector(".rail")),
      true,
      "the reference names the rail in the document",
    );

    for (const tab of ["wallet", "dashboard", "wallet"]) {
      await page.evaluate((id) => window.Alpine.$data(document.body).setTab(id), tab);
    }
    await waitForApp(page, "app.activity !== null && app.activityObserver !== null");
    assert.equal(
      await appState(page, "app.activityObserver.element === document.querySelector('.sentinel') && app.activityObserver.element.isConnected"),
      true,
      "the observer watches the sentinel in the document",
    );
    await screenshot(page, "wallet-after-return-light");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

const REFRESH_READS = ["/api/status", "/api/heartbeats?limit=100", "/api/peers", "/api/mempool", "/api/peer-targets"];

describe("first view", () => {
  test("the first refresh's reads leave before Alpine.js mounts the page and are sent once", async () => {
    for (const [label, blockAlpine] of [["Alpine.js refused", true], ["Alpine.js loaded", false]]) {
      const page = await openPage();
      await markSetupDone(page, suite.node);
      await page.addInitScript(() => {
        window.__reads = [];
        const original = window.fetch;
        window.fetch = function (input, init) {
          window.__reads.push([String(input), Boolean(window.Alpine)]);
          return original.call(this, input, init);
        };
      });
      if (blockAlpine) await page.route("**/assets/alpine.min.js", (route) => route.fulfill({ status: 404, body: "" }));
      await page.goto(suite.node.url);
      let reads;
      if (blockAlpine) {
        await page.waitForFunction((count) => window.__reads.length >= count, REFRESH_READS.length, { timeout: BOUND_MS });
        reads = await page.evaluate(() => window.__reads);
        // Without Alpine.js the markup alone draws the start-up dialog's text, and nothing of the page behind it.
        const dialog = page.getByRole("dialog", { name: "Waiting for your node" });
        await dialog.getByText("Loading the node status\u2026").waitFor();
        assert.equal(await dialog.getByRole("button").first().isVisible(), false, label);
        assert.equal(await page.locator(".shell").isVisible(), false, label);
      } else {
        await waitForApp(page, "app.initialized");
        reads = await page.evaluate(() => window.__reads);
        // The status bar's time follows the last successful refresh, both ways.
        const updated = page.locator(".statusbar .spacer");
        await updated.getByText(/^Updated \S/).waitFor();
        await page.evaluate(() => { window.Alpine.$data(document.body).lastUpdated = null; });
        await updated.getByText("Loading\u2026").waitFor();
        await page.evaluate(() => window.Alpine.$data(document.body).refresh(true));
        await updated.getByText(/^Updated \S/).waitFor();
      }
      const refreshReads = reads.filter(([path]) => REFRESH_READS.includes(path));
      assert.deepEqual(refreshReads.map(([path]) => path), REFRESH_READS, label);
      assert.deepEqual(refreshReads.map(([, alpine]) => alpine), REFRESH_READS.map(() => false), label + ": before Alpine.js");
      await page.context().close();
    }
  });
});
