// The Settings screen, the release check and the desktop bridge over a real
// node: release answers routed on the release host (never fetched), the
// network menu in a plain browser and with a fake bridge, the P2P form while
// --p2p holds the listener, and the bounded waits for the desktop shell.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Node, fixtureDataDir, launchBrowser, openPage, waitForApp, appState, screenshot, releaseAnswer, expectFlash, BOUND_MS } from "./harness.mjs";

let node;
let browser;
let releaseOrigin;

// The operator's saved choice, which --p2p on the command line overrides.
const SAVED_P2P = '{"public_enabled":true,"bind_port":9555,"public_address":null}';

before(async () => {
  const { home, dataDir } = fixtureDataDir();
  writeFileSync(join(dataDir, "p2p.json"), SAVED_P2P);
  node = await Node.start({ home, dataDir });
  browser = await launchBrowser();
  const policy = (await node.get("/")).headers.get("content-security-policy");
  releaseOrigin = /connect-src 'self' (\S+);/.exec(policy)[1];
});

after(async () => {
  await browser?.close();
  await node?.stop();
  node?.remove();
});

// A page on the screens with `answer` for the release metadata and,
// optionally, a fake desktop bridge whose calls are recorded in the page.
async function settingsPage({ answer, bridge = null, fragment = "#settings", clock = false } = {}) {
  const page = await openPage();
  const id = JSON.parse((await node.get("/api/status")).body.toString()).node_instance_id;
  await page.addInitScript(([key, bridge]) => {
    if (window.location.protocol !== "http:") return;
    window.localStorage.setItem(key, "true");
    window.__opened = [];
    window.open = (url, target, features) => window.__opened.push([url, target, features]);
    if (bridge) {
      window.__invoked = [];
      window.ozraDesktop = {
        invoke(command, args) {
          window.__invoked.push(args === undefined ? [command] : [command, args]);
          if (command === "check_desktop_update") return Promise.resolve(bridge.desktopVersion);
          return new Promise(() => {});
        },
      };
    }
  }, ["ozraSetupComplete:" + id, bridge]);
  if (clock) await page.clock.install();
  await reload(page, answer, fragment);
  return page;
}

// Opens the page again with another release answer.
async function reload(page, answer, fragment = "#settings") {
  await page.unroute(releaseOrigin + "/downloads/latest.json");
  if (answer) await page.route(releaseOrigin + "/downloads/latest.json", answer);
  await page.goto("about:blank");
  await page.goto(node.url + fragment);
  await waitForApp(page, "app.initialized && app.setupReady");
}


describe("release check", () => {
  test("reads the release metadata and compares versions", async () => {
    const page = await settingsPage();
    for (const [metadata, status, title, update] of [
      [{ tag: "v0.6.38" }, 200, "ozra is up to date", false],
      [{ tag: "0.6.4" }, 200, "ozra is up to date", false],
      [{ tag: "v0.7" }, 200, "Update available: v0.7", true],
      [{ tag: "0.6.38-rc1" }, 200, "ozra is up to date", false],
      [{ tag: "", version: "1.0.0" }, 200, "Update available: v1.0.0", true],
      [{ url: "https://example.org/" }, 200, "Release metadata is missing a version", false],
      [{ tag: "<img src=x onerror=alert(1)>" }, 200, "Release metadata has an invalid version", false],
      [{ tag: { toString: "1.0" } }, 200, "Release metadata is missing a version", false],
      [{ error: "down" }, 500, "Release check failed (500)", false],
    ]) {
      await reload(page, (route) => route.fulfill(releaseAnswer(metadata, status)));
      await waitForApp(page, "app.releaseCheckState === 'done' || app.releaseCheckState === 'failed'");
      const panel = page.locator(".version-panel");
      assert.equal(await panel.getAttribute("title"), title, JSON.stringify(metadata));
      assert.equal(await appState(page, "app.updateAvailable()"), update);
      assert.equal(await page.locator(".flash").isVisible(), false, "a release check never notifies");
    }
    await page.context().close();
  });

  test("opens only an https address on the release host, else the download page", async () => {
    const page = await settingsPage();
    for (const [url, opened] of [
      [releaseOrigin + "/downloads/v0.7/", releaseOrigin + "/downloads/v0.7/"],
      ["https://evil.example/ozra.tar.gz", releaseOrigin + "/downloads/"],
      ["javascript:alert(document.domain)", releaseOrigin + "/downloads/"],
      ["http:" + releaseOrigin.slice(6) + "/x", releaseOrigin + "/downloads/"],
      [undefined, releaseOrigin + "/downloads/"],
    ]) {
      await reload(page, (route) => route.fulfill(releaseAnswer({ tag: "v0.7", url })));
      await waitForApp(page, "app.updateAvailable()");
      await page.locator(".version-panel").click();
      await waitForApp(page, "window.__opened.length === 1");
      assert.deepEqual(await page.evaluate(() => window.__opened), [[opened, "_blank", "noopener,noreferrer"]], String(url));
    }
    await page.context().close();
  });

  test("a release host that never answers fails the check after 20 s, and checks go on every 30 minutes", async () => {
    let calls = 0;
    const page = await settingsPage({ clock: true, answer: () => { calls += 1; } });
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.clock.runFor(20000);
    await waitForApp(page, "app.releaseCheckState === 'failed'");
    assert.match(await appState(page, "app.releaseCheckError"), /latest\.json did not answer within 20 seconds$/);
    assert.equal(calls, 1);
    await page.clock.runFor(30 * 60 * 1000);
    await page.waitForFunction(() => true);
    await waitForApp(page, "app.releaseCheckState === 'checking'");
    // The page is 'checking' once its request left; the route sees it a moment later.
    const bound = Date.now() + BOUND_MS;
    while (calls < 2 && Date.now() < bound) await new Promise((done) => setTimeout(done, 20));
    assert.equal(calls, 2);
    await page.context().close();
  });
});

describe("desktop bridge and network menu", () => {
  test("a plain browser cannot switch the network and says how", async () => {
    const page = await settingsPage();
    const menu = page.getByRole("combobox", { name: "Network" });
    assert.equal(await menu.inputValue(), "ozra-testnet");
    await menu.selectOption("ozra-mainnet");
    await expectFlash(page, "This node runs on ozra-testnet. Start it with --network mainnet to use ozra-mainnet.", "error");
    assert.equal(await menu.inputValue(), "ozra-testnet");
    await screenshot(page, "settings-light");
    await page.context().close();
  });

  test("the desktop window switches through the bridge, and a switch that never completes gives the menu back", async () => {
    const page = await settingsPage({ bridge: { desktopVersion: null }, clock: true });
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    const menu = page.getByRole("combobox", { name: "Network" });
    await menu.selectOption("ozra-mainnet");
    await waitForApp(page, "app.networkSwitching === 'ozra-mainnet'");
    assert.deepEqual(await page.evaluate(() => window.__invoked.at(-1)), ["switch_desktop_network", { network: "mainnet" }]);
    await page.clock.runFor(20);
    assert.equal(await menu.isDisabled(), true);
    assert.equal(await menu.getAttribute("title"), "Switching to ozra-mainnet\u2026");
    await page.evaluate(() => {
      const select = document.querySelector("select.network-pill");
      select.value = "ozra-testnet";
      window.Alpine.$data(document.body).switchNetwork(select);
    });
    assert.equal(await page.evaluate(() => window.__invoked.filter((call) => call[0] === "switch_desktop_network").length), 1);
    await page.clock.runFor(2 * 60 * 1000);
    await waitForApp(page, "app.networkSwitching === null");
    await page.clock.runFor(20);
    await expectFlash(page, "The desktop app did not finish switching to ozra-mainnet; try again", "error");
    assert.equal(await menu.inputValue(), "ozra-testnet");
    await page.context().close();
  });

  test("an update the desktop shell holds opens the install dialog; an install that never completes gives the controls back", async () => {
    const page = await settingsPage({
      bridge: { desktopVersion: "v0.7.1" },
      clock: true,
      answer: (route) => route.fulfill(releaseAnswer({ tag: "v0.7.1" })),
    });
    await waitForApp(page, "app.latestRelease && app.latestRelease.desktopReady");
    assert.deepEqual(await page.evaluate(() => window.__invoked[0]), ["check_desktop_update"]);
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.locator(".version-panel").click();
    await page.clock.runFor(20);
    const dialog = page.getByRole("dialog", { name: "Install v0.7.1" });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Install and restart" }).click();
    await waitForApp(page, "app.desktopUpdateBusy");
    assert.deepEqual(await page.evaluate(() => window.__invoked.at(-1)), ["install_desktop_update"]);
    await page.keyboard.press("Escape");
    assert.equal(await appState(page, "app.desktopUpdateModalOpen"), true, "Escape does not close a running installation");
    await page.clock.runFor(10 * 60 * 1000);
    await waitForApp(page, "!app.desktopUpdateBusy && !app.desktopUpdateModalOpen");
    await page.clock.runFor(20);
    await expectFlash(page, "The desktop app did not finish installing the update; try again", "error");
    assert.deepEqual(await page.evaluate(() => window.__opened), []);
    await page.context().close();
  });
});

describe("public-node settings", () => {
  test("with --p2p on the command line only the public address is saved", async () => {
    const page = await settingsPage();
    const form = page.locator("form.settings-form");
    assert.equal(await form.getByLabel("Accept public P2P connections").isDisabled(), true);
    assert.equal(await form.getByLabel("TCP bind port").isDisabled(), true);
    await page.getByText("command-line option controls this listener").waitFor();
    const posts = [];
    page.on("request", (request) => request.method() === "POST" && posts.push(request.postDataJSON()));
    await form.getByLabel("Public P2P address").fill(" 203.0.113.10:9444 ");
    await form.getByRole("button", { name: "Save public-node settings" }).click();
    await expectFlash(page, "Public-node settings saved");
    const runningPort = Number(node.p2p.split(":")[1]);
    assert.deepEqual(posts, [{ public_enabled: false, bind_port: runningPort, public_address: "203.0.113.10:9444" }]);
    assert.equal(readFileSync(join(node.dataDir, "p2p.json"), "utf8"), SAVED_P2P.replace("null", '"203.0.113.10:9444"'));
    for (const port of [0, 65536, 80.5]) {
      await page.evaluate((port) => {
        const app = window.Alpine.$data(document.body);
        app.p2pForm.bindPort = port;
        app.saveP2pSettings();
      }, port);
      await expectFlash(page, "P2P port must be between 1 and 65535", "error");
    }
    assert.equal(posts.length, 1);
    await page.context().close();
  });
});
