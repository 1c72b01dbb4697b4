// The page frame over a real node: screens from the fragment, keyboard
// shortcuts, appearance before the first paint, and the policy in normal use.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, waitForApp, appState, screenshot, nodeSuite, markSetupDone } from "./harness.mjs";

const suite = nodeSuite();

// A page with setup already completed for this node, so that the screens are
// in front; `before` runs in the page before its own scripts.
async function screensPage(options = {}, before) {
  const page = await openPage(options);
  await markSetupDone(page, suite.node);
  if (before) await page.addInitScript(...before);
  return page;
}

async function load(page, fragment = "") {
  await page.goto("about:blank");
  await page.goto(suite.node.url + fragment);
  await waitForApp(page, "app.initialized && app.setupReady");
}

describe("screens and navigation", () => {
  test("the fragment picks the screen and unknown fragments show the Dashboard", async () => {
    const page = await screensPage();
    for (const [fragment, tab, title] of [
      ["#/pool", "pool", "Pool"],
      ["#wallet", "wallet", "Wallet"],
      ["#nothing", "dashboard", "Dashboard"],
      ["", "dashboard", "Dashboard"],
    ]) {
      await load(page, fragment);
      assert.equal(await appState(page, "app.tab"), tab, fragment);
      assert.equal(await page.textContent(".titlebar h1"), title);
      assert.equal(await page.evaluate(() => window.location.hash), fragment, "the fragment stays until a tab is chosen");
      assert.equal(await page.locator("section.screen:visible").count(), 1);
    }
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("tabs, back navigation and the number shortcuts select screens", async () => {
    const page = await screensPage();
    await load(page);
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

  test("the palette lists the screens, wraps with the arrow keys and gives focus back", async () => {
    const page = await screensPage();
    await load(page);
    const trigger = page.getByRole("button", { name: /Jump to a screen/ });
    await trigger.click();
    const field = page.getByRole("combobox", { name: "Screen, Heartbeat or Ledger number, hash, transaction, contact" });
    await waitForApp(page, "document.activeElement && document.activeElement.getAttribute('role') === 'combobox'");
    assert.deepEqual(await page.locator("#palette-results [role=option] .palette-title").allTextContents(), [
      "Dashboard", "Wallet", "Mining", "Pool", "P2P", "Chain", "Metrics", "Settings",
    ]);
    assert.equal(await page.locator("#palette-result-2 .palette-detail").textContent(), "Ctrl 3");
    await field.press("ArrowUp");
    assert.equal(await field.getAttribute("aria-activedescendant"), "palette-result-7");
    await field.press("ArrowDown");
    assert.equal(await field.getAttribute("aria-activedescendant"), "palette-result-0");
    await field.fill("zzz");
    await page.getByText("Nothing found.", { exact: false }).waitFor();
    await page.keyboard.press("Escape");
    await waitForApp(page, "!app.palette.open");
    assert.equal(await trigger.evaluate((element) => element === document.activeElement), true);
    await page.keyboard.press("Control+k");
    await field.fill("set");
    await field.press("Enter");
    await waitForApp(page, "app.tab === 'settings'");
    await page.context().close();
  });
});

describe("appearance", () => {
  test("the stored theme and accent, or the system's scheme, are applied before the first paint", async () => {
    for (const [label, stored, scheme, theme, accent] of [
      ["stored dark on a light system", { ozraTheme: "dark" }, "light", "dark", "lime"],
      ["system on a dark system", {}, "dark", "dark", "lime"],
      ["system on a light system", { ozraTheme: "system" }, "light", "light", "orange"],
      ["stored accent", { ozraTheme: "light", ozraAccent: "cobalt" }, "dark", "light", "cobalt"],
      ["unknown values", { ozraTheme: "blue", ozraAccent: "pink" }, "light", "light", "orange"],
    ]) {
      const page = await screensPage({ colorScheme: scheme }, [(values) => {
        if (window.location.protocol !== "http:") return;
        for (const [key, value] of Object.entries(values)) window.localStorage.setItem(key, value);
        // What the page looks like when its own script has run, before Alpine.js mounts.
        document.addEventListener("readystatechange", () => {
          if (document.readyState !== "interactive") return;
          const root = document.documentElement;
          window.__firstPaint = [root.dataset.theme, root.dataset.accent,
            document.getElementById("ozra-theme-light").disabled, document.getElementById("ozra-theme-dark").disabled, Boolean(window.Alpine)];
        });
      }, stored]);
      await load(page);
      assert.deepEqual(await page.evaluate(() => window.__firstPaint), [theme, accent, theme !== "light", theme !== "dark", false], label);
      await page.context().close();
    }
  });

  test("with the system theme a scheme change swaps the stylesheet and the default accent without a reload", async () => {
    const page = await screensPage({ colorScheme: "light" });
    await load(page);
    assert.equal(await appState(page, "app.accent"), "orange");
    await page.emulateMedia({ colorScheme: "dark" });
    await waitForApp(page, "app.accent === 'lime' && document.documentElement.dataset.theme === 'dark'");
    assert.equal(await page.evaluate(() => document.getElementById("ozra-theme-light").disabled), true);
    await page.evaluate(() => window.Alpine.$data(document.body).setAccent("magenta"));
    await page.emulateMedia({ colorScheme: "light" });
    await waitForApp(page, "document.documentElement.dataset.theme === 'light'");
    assert.equal(await appState(page, "app.accent"), "magenta", "a stored accent stays");
    await page.context().close();
  });
});
