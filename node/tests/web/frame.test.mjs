// The page frame over a real node: screens from the fragment, keyboard
// shortcuts, appearance before the first paint, and the policy in normal use.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Node, launchBrowser, openPage, waitForApp, appState, screenshot } from "./harness.mjs";

let node;
let browser;

before(async () => {
  node = await Node.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await node?.stop();
  node?.remove();
});

// Opens the page with setup already completed for this node, so that the
// screens are in front.
async function openScreens(fragment = "", options = {}) {
  const page = await openPage(options);
  const status = await (await node.get("/api/status")).body.toString();
  const id = JSON.parse(status).node_instance_id;
  await page.addInitScript((key) => window.localStorage.setItem(key, "true"), "ozraSetupComplete:" + id);
  await page.goto(node.url + fragment);
  await waitForApp(page, "app.initialized && app.setupReady");
  return page;
}

describe("screens and navigation", () => {
  test("the fragment picks the screen and unknown fragments show the Dashboard", async () => {
    for (const [fragment, tab, title] of [
      ["#/pool", "pool", "Pool"],
      ["#wallet", "wallet", "Wallet"],
      ["#nothing", "dashboard", "Dashboard"],
      ["", "dashboard", "Dashboard"],
    ]) {
      const page = await openScreens(fragment);
      assert.equal(await appState(page, "app.tab"), tab, fragment);
      assert.equal(await page.textContent(".titlebar h1"), title);
      assert.equal(await page.evaluate(() => window.location.hash), fragment, "the fragment stays until a tab is chosen");
      assert.equal(await page.locator("section.screen:visible").count(), 1);
      assert.deepEqual(page.problems, []);
      await page.context().close();
    }
  });

  test("tabs, back navigation and the number shortcuts select screens", async () => {
    const page = await openScreens();
    await page.getByRole("button", { name: "Chain", exact: true }).click();
    assert.equal(await page.evaluate(() => window.location.hash), "#chain");
    await page.keyboard.press("Control+Digit8");
    await waitForApp(page, "app.tab === 'settings'");
    await page.keyboard.press("Control+Digit9");
    await page.keyboard.press("Control+Shift+Digit1");
    assert.equal(await appState(page, "app.tab"), "settings");
    await page.goBack();
    await waitForApp(page, "app.tab === 'chain'");
    assert.equal(await page.getAttribute(".tab[aria-current=page]", "aria-current"), "page");
    assert.equal(await page.textContent(".tab[aria-current=page] .label"), "Chain");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
