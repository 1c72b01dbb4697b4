// Every screen, the open command palette and each dialog that opens without
// changing the node, in both themes at the desktop size and at the window's
// minimum, measured with axe-core inside Chromium: no critical and no serious
// violation. The same pass checks what the minimum size does to the layout
// (figures on one line, "i" buttons beside their labels, grids without
// filler cells, check boxes in the accent, every "i" pop-over whole inside the
// window) and saves a screenshot of every state and of every pop-over open.
//
// One node over the long fixture chain with the fixture miner's wallet, one
// browser, one page: themes and sizes change on the open page.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { ROOT, BOUND_MS, openPage, waitForApp, appState, SCREENSHOTS, markSetupDone, releaseAnswer } from "./harness.mjs";
import { branchWalletSuite } from "./screens_support.mjs";

const AXE_SOURCE = readFileSync(join(ROOT, "node_modules/axe-core/axe.min.js"), "utf8");
const SIZES = [
  { label: "1280x800", width: 1280, height: 800 },
  { label: "860x640", width: 860, height: 640 },
];
const THEMES = ["light", "dark"];
const CONTACT = { name: "Fixture friend", address: "5a".repeat(32) };
// A release the fake desktop shell holds, so that the update dialog opens.
const OFFERED_RELEASE = "v99.0.0";

const suite = branchWalletSuite("stratum_era");
let page;
let opened = null;

// The one page of the file, opened by the first test that needs it (after the
// suite's node and browser are up).
function openAppPage() {
  opened ??= openFirstPage();
  return opened;
}

async function openFirstPage() {
  const { node } = suite;
  // Animations run to their end at once, so that contrast is measured on the
  // colours a reader sees and not on a frame of a fade.
  page = await openPage({ viewport: { width: SIZES[0].width, height: SIZES[0].height }, reducedMotion: "reduce" });
  await markSetupDone(page, node);
  await page.addInitScript(([contacts, offered]) => {
    if (window.location.protocol !== "http:") return;
    window.localStorage.setItem("ozraContacts", contacts);
    window.ozraDesktop = {
      invoke(command) {
        if (command === "check_desktop_update") return Promise.resolve(offered);
        return new Promise(() => {});
      },
    };
  }, [JSON.stringify([CONTACT]), OFFERED_RELEASE]);
  await page.route("**/downloads/latest.json", (route) => route.fulfill(releaseAnswer({ tag: OFFERED_RELEASE })));
  await page.goto(node.url + "#dashboard");
  await waitForApp(page, "app.initialized && app.status.wallet_unlocked === true && app.latestRelease && app.latestRelease.desktopReady");
  await page.evaluate(AXE_SOURCE);
}

const call = (expression) => page.evaluate(`window.Alpine.$data(document.body).${expression}`);

async function showScreen(id, ready = "true") {
  await call(`setTab(${JSON.stringify(id)})`);
  await waitForApp(page, `app.tab === ${JSON.stringify(id)} && (${ready})`);
}

async function closeWithEscape(closed) {
  await page.keyboard.press("Escape");
  await waitForApp(page, closed);
}

// The states visited, in order. `enter` brings the page there and waits for
// what the page reports; `leave` (optional) undoes a dialog; `scope` names
// what is new on top of the state before; `dialog` marks a dialog measured
// with the page under it.
const STATES = [
  { name: "dashboard", enter: () => showScreen("dashboard", "app.heartbeats.length > 0 && app.peersLoaded") },
  {
    name: "wallet-activity",
    enter: async () => {
      await showScreen("wallet", "app.activity !== null && app.activityItems().length > 0");
      await page.getByRole("tab", { name: /^Activity/ }).click();
      await page.locator(".activity-row").first().waitFor();
    },
  },
  {
    name: "transaction-dialog",
    scope: ".transaction-dialog",
    enter: async () => {
      await page.locator(".activity-row").first().locator("strong").first().click();
      await waitForApp(page, "app.selectedTransaction !== null && !app.selectedTransaction.loading");
    },
    leave: () => closeWithEscape("app.selectedTransaction === null"),
  },
  {
    name: "wallet-contacts",
    enter: async () => {
      await page.getByRole("tab", { name: /^Contacts/ }).click();
      await page.locator(".contacts-view .row").first().waitFor();
    },
  },
  {
    name: "contact-editor",
    scope: "[aria-labelledby=contact-title]",
    enter: async () => {
      await page.locator(".contacts-view .row").first().getByRole("button", { name: CONTACT.name }).click();
      await waitForApp(page, "app.contactModalOpen");
    },
    leave: () => closeWithEscape("!app.contactModalOpen"),
  },
  {
    name: "send-confirmation",
    scope: "[aria-labelledby=transfer-title]",
    enter: async () => {
      await page.locator("#transfer-recipient").fill(CONTACT.address);
      await page.locator("#transfer-amount").fill("1.5");
      await page.getByRole("button", { name: "Review" }).click();
      await waitForApp(page, "app.pendingTransfer !== null");
    },
    leave: () => closeWithEscape("app.pendingTransfer === null"),
  },
  {
    name: "wallet-utxos",
    enter: async () => {
      await page.getByRole("tab", { name: /^UTXOs/ }).click();
      await waitForApp(page, "app.utxoPage !== null && !app.utxosLoading");
    },
  },
  {
    name: "wallet-addresses",
    enter: async () => {
      await page.getByRole("tab", { name: "Addresses" }).click();
      await waitForApp(page, "app.walletAddresses !== null && !app.walletAddressesBusy");
    },
  },
  { name: "mining", enter: () => showScreen("mining", "app.miningSummary !== null && !app.miningSummaryBusy") },
  {
    name: "mining-info",
    scope: ".mining-band",
    enter: async () => {
      await page.locator(".info").first().click();
      await waitForApp(page, "app.miningInfo !== null");
    },
    leave: async () => {
      await page.locator(".info").first().click();
      await waitForApp(page, "app.miningInfo === null");
    },
  },
  { name: "pool", enter: () => showScreen("pool", "app.pool !== null") },
  { name: "p2p", enter: () => showScreen("p2p", "app.peersLoaded") },
  {
    name: "chain-ledger",
    enter: async () => {
      await showScreen("chain", "app.selectedBlockDetail !== null && !app.blockDetailBusy");
      await page.getByRole("tab", { name: "Ledger" }).click();
      await waitForApp(page, "app.chainView === 'ledger'");
    },
  },
  {
    name: "chain-heartbeat",
    enter: async () => {
      await page.getByRole("tab", { name: "Heartbeat" }).click();
      await waitForApp(page, "app.chainView === 'heartbeat' && app.selectedBlockDetail !== null && !app.blockDetailBusy");
    },
  },
  {
    name: "block-transaction-dialog",
    scope: ".transaction-dialog",
    enter: async () => {
      await page.locator(".item-card").first().click();
      await waitForApp(page, "app.selectedTransaction !== null && !app.selectedTransaction.loading");
    },
    leave: () => closeWithEscape("app.selectedTransaction === null"),
  },
  { name: "metrics", enter: () => showScreen("metrics", "app.metricsRows.length > 0 && !app.metricsBusy") },
  { name: "settings", enter: () => showScreen("settings") },
  {
    name: "setup-network",
    scope: "[aria-labelledby=ozra-setup-title]",
    enter: async () => {
      await page.getByRole("button", { name: "Open Initial Setup" }).click();
      await waitForApp(page, "app.showSetup && app.setupStep === 1");
    },
  },
  {
    name: "setup-wallet",
    scope: "[aria-labelledby=ozra-setup-title]",
    enter: async () => {
      await page.getByRole("dialog", { name: "Initial Setup" }).getByRole("button", { name: "Continue" }).click();
      await waitForApp(page, "app.setupStep === 2");
    },
  },
  {
    name: "setup-appearance",
    scope: "[aria-labelledby=ozra-setup-title]",
    enter: async () => {
      await page.getByRole("dialog", { name: "Initial Setup" }).getByRole("button", { name: "Continue" }).click();
      await waitForApp(page, "app.setupStep === 3");
    },
    leave: () => closeWithEscape("!app.showSetup"),
  },
  {
    name: "update-dialog",
    scope: "[aria-labelledby=ozra-update-title]",
    enter: async () => {
      await page.locator(".version-panel").click();
      await waitForApp(page, "app.desktopUpdateModalOpen");
    },
    leave: () => closeWithEscape("!app.desktopUpdateModalOpen"),
  },
  {
    name: "palette",
    scope: ".palette",
    enter: async () => {
      await page.locator(".palette-trigger").click();
      await waitForApp(page, "app.palette.open");
      await page.keyboard.type("12");
      await waitForApp(page, "!app.palette.busy && app.palette.results.length > 0");
    },
    leave: () => closeWithEscape("!app.palette.open"),
  },
  {
    // The node's wallet stays unlocked; the page is shown a locked one.
    name: "unlock-dialog",
    dialog: true,
    enter: async () => {
      await page.route("**/api/status", async (route) => {
        const answer = JSON.parse(await (await route.fetch()).text());
        await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ...answer, wallet_unlocked: false }) });
      });
      await call("refresh(true)");
      await waitForApp(page, "app.showLogin");
    },
    leave: async () => {
      await page.unroute("**/api/status");
      await call("refresh(true)");
      await waitForApp(page, "!app.showLogin");
    },
  },
];

// The palette trigger's visible text and its accessible name are both fixed
// word for word, and the name does not contain the text: that one rule is
// left out for that one element.
const ALLOWED = [{ rule: "label-content-name-mismatch", target: ".palette-trigger" }];

// The violations of the page, or of the element `scope` names: a dialog is
// measured on its own, the page under it having been measured just before.
// Each rule's nodes come as one line: id, impact, targets.
async function axeFaults(scope) {
  const violations = await page.evaluate(async (scope) => {
    const context = scope ? document.querySelector(scope) : document;
    if (!context) throw new Error("nothing matches " + scope);
    const result = await window.axe.run(context, {
      resultTypes: ["violations"],
      rules: { "label-content-name-mismatch": { enabled: true } },
    });
    return result.violations.map((violation) => ({
      id: violation.id,
      nodes: violation.nodes.map((found) => ({ impact: found.impact, target: found.target.join(" "), summary: found.failureSummary })),
    }));
  }, scope);
  const faults = [];
  for (const violation of violations) {
    const found = violation.nodes.filter((node) =>
      (node.impact === "critical" || node.impact === "serious") &&
      !ALLOWED.some((allowed) => allowed.rule === violation.id && allowed.target === node.target));
    if (!found.length) continue;
    const targets = found.slice(0, 3).map((node) => node.target).join(", ") + (found.length > 3 ? ` and ${found.length - 3} more` : "");
    faults.push(`${violation.id} (${found[0].impact}) on ${found.length}: ${targets}: ${found[0].summary.replace(/\s+/g, " ")}`);
  }
  return faults;
}

// Each "i" pop-over of the screen, opened one at a time: it must show whole
// inside the window, under no bar and cut by no box around it. Every point
// near its corners and at its middle must hit the pop-over itself, which
// tells a pop-over clipped by a box or covered by a fixed bar from one that
// shows. A screenshot of the window is kept of each.
async function popoverFaults(stateName, theme, size) {
  const faults = [];
  const buttons = page.locator("button.info:visible, details.info > summary:visible");
  const count = await buttons.count();
  for (let index = 0; index < count; index += 1) {
    const button = buttons.nth(index);
    const label = (await button.getAttribute("aria-label")) || `pop-over ${index}`;
    await button.click();
    const popover = page.locator(".popover:visible, details.info[open] > span").first();
    await popover.waitFor({ timeout: BOUND_MS });
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const found = await popover.evaluate((element) => {
      const box = element.getBoundingClientRect();
      const problems = [];
      const width = document.documentElement.clientWidth;
      const height = window.innerHeight;
      if (box.left < 0 || box.top < 0 || box.right > width || box.bottom > height) {
        problems.push(`box ${Math.round(box.left)},${Math.round(box.top)} to ${Math.round(box.right)},${Math.round(box.bottom)} in a window of ${width}×${height}`);
      }
      // Its text reads as a sentence, not in the upper case of a label.
      if (getComputedStyle(element).textTransform !== "none") problems.push("text drawn with text-transform " + getComputedStyle(element).textTransform);
      // Points inside the rounded corners, which are no part of the box to a hit test.
      const inset = Math.max(3, parseFloat(getComputedStyle(element).borderTopLeftRadius) || 0);
      const points = {
        "top left corner": [box.left + inset, box.top + inset],
        "top right corner": [box.right - inset, box.top + inset],
        "bottom left corner": [box.left + inset, box.bottom - inset],
        "bottom right corner": [box.right - inset, box.bottom - inset],
        middle: [(box.left + box.right) / 2, (box.top + box.bottom) / 2],
      };
      for (const [name, [x, y]] of Object.entries(points)) {
        const hit = document.elementFromPoint(x, y);
        if (!hit || !element.contains(hit)) problems.push(`${name} hidden under ${hit ? hit.tagName.toLowerCase() + "." + hit.className : "nothing (outside the window)"}`);
      }
      return problems;
    });
    for (const problem of found) faults.push(`${label}: ${problem}`);
    await page.screenshot({ path: join(SCREENSHOTS, `${stateName}-popover-${index + 1}-${theme}-${size.label}.png`) });
    await button.click();
    await popover.waitFor({ state: "hidden", timeout: BOUND_MS });
  }
  return faults;
}

// Layout faults of the visible page, measured on the rendered boxes.
async function layoutFaults() {
  return page.evaluate(() => {
    const faults = [];
    const visible = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== "hidden";
    const describe = (element) => element.className + " " + JSON.stringify(element.textContent.trim().slice(0, 40));
    // Line boxes a piece of text takes: fragments whose middles lie within
    // one another's height share a line (a smaller unit beside a large
    // number sits lower but on the same line).
    const lines = (element) => {
      const range = document.createRange();
      range.selectNodeContents(element);
      const found = [];
      for (const rect of range.getClientRects()) {
        if (rect.width === 0) continue;
        const middle = (rect.top + rect.bottom) / 2;
        const same = (line) => (middle > line.top && middle < line.bottom) || (line.middle > rect.top && line.middle < rect.bottom);
        if (!found.some(same)) found.push({ top: rect.top, bottom: rect.bottom, middle });
      }
      return found.length;
    };
    // A figure: an amount, count, height or rate with at most a unit after it.
    const FIGURE = /^[≈#+−-]?\s?\d[\d,.]*(\s?[^\d\s]+)?(\s[^\d\s]+){0,2}$/;
    for (const element of document.querySelectorAll(".balance, .tile-value, .fact-value, .activity-amount strong")) {
      if (!visible(element) || !FIGURE.test(element.textContent.trim())) continue;
      if (lines(element) > 1) faults.push("figure on " + lines(element) + " lines: " + describe(element));
    }
    // An "i" button follows the end of its label's text on the same line.
    for (const button of document.querySelectorAll("button.info, details.info > summary")) {
      if (!visible(button)) continue;
      const label = button.closest(".fact-label, .panel-head, h2, h3, .fact") || button.parentElement;
      const range = document.createRange();
      range.setStart(label, 0);
      range.setEndBefore(button.closest(".info-wrap, details.info") || button);
      const rects = [...range.getClientRects()].filter((rect) => rect.width > 0);
      const last = rects.at(-1);
      const box = button.getBoundingClientRect();
      const middle = box.top + box.height / 2;
      if (!last || middle < last.top || middle > last.bottom || box.left < last.right - 1 || box.left - last.right > 16) {
        faults.push("info button apart from its label: " + JSON.stringify(label.textContent.trim().slice(0, 40)));
      }
    }
    // An "i" is drawn as written, whatever case its label takes.
    for (const button of document.querySelectorAll("button.info, details.info > summary")) {
      if (!visible(button)) continue;
      const transform = getComputedStyle(button).textTransform;
      if (transform !== "none") faults.push(`info button drawn with text-transform ${transform}: ${describe(button.closest(".fact-label") || button)}`);
    }
    // Check boxes and radio buttons take the theme's accent, not the browser's own colour.
    const probe = document.createElement("span");
    probe.style.color = "var(--accent)";
    document.body.append(probe);
    const accent = getComputedStyle(probe).color;
    probe.remove();
    for (const input of document.querySelectorAll("input[type=checkbox], input[type=radio]")) {
      if (!visible(input)) continue;
      const color = getComputedStyle(input).accentColor;
      if (color !== accent) faults.push(`control with accent-color ${color}, not the accent ${accent}: ${describe(input.closest("label") || input)}`);
    }
    // Accent swatches are circles in both themes.
    for (const swatch of document.querySelectorAll(".swatch")) {
      if (!visible(swatch)) continue;
      const style = getComputedStyle(swatch);
      const width = swatch.getBoundingClientRect().width;
      const radius = style.borderTopLeftRadius.endsWith("%") ? (parseFloat(style.borderTopLeftRadius) / 100) * width : parseFloat(style.borderTopLeftRadius);
      if (radius < width / 2) faults.push(`accent swatch with border-radius ${style.borderRadius}: ${describe(swatch.parentElement)}`);
    }
    // The values of one row of facts under labels of as many lines start at
    // the same height, whether or not their labels carry an "i".
    for (const grid of document.querySelectorAll(".facts")) {
      if (!visible(grid)) continue;
      const rows = new Map();
      for (const cell of [...grid.children].filter(visible)) {
        const label = cell.querySelector(":scope > .fact-label");
        const value = cell.querySelector(":scope > .fact-value");
        if (!label || !value || !visible(value)) continue;
        const top = Math.round(cell.getBoundingClientRect().top);
        const key = top + " " + lines(label);
        rows.set(key, { top, values: [...(rows.get(key)?.values ?? []), value.getBoundingClientRect().top] });
      }
      for (const { top, values } of rows.values()) {
        const spread = Math.max(...values) - Math.min(...values);
        if (spread > 0.5) faults.push(`fact values of the row at ${top} start ${spread.toFixed(1)}px apart: ${describe(grid)}`);
      }
    }
    // Grids drawn with hairline gaps: every row of cells reaches the right edge,
    // so no empty track shows the hairline colour as a filler cell.
    for (const grid of document.querySelectorAll(".facts, .tiles")) {
      if (!visible(grid)) continue;
      const cells = [...grid.children].filter(visible).map((cell) => cell.getBoundingClientRect());
      if (!cells.length) continue;
      const inner = grid.getBoundingClientRect().right - parseFloat(getComputedStyle(grid).borderRightWidth);
      const rows = new Map();
      for (const cell of cells) {
        const key = Math.round(cell.top);
        rows.set(key, Math.max(rows.get(key) ?? 0, cell.right));
      }
      for (const [top, right] of rows) {
        if (inner - right > 2) faults.push(`grid row at ${top} ends ${Math.round(inner - right)}px short: ${describe(grid)}`);
      }
    }
    return faults;
  });
}

describe("accessibility and the smallest window", () => {
  for (const theme of THEMES) {
    for (const size of SIZES) {
      test(`${theme} at ${size.label}: no critical or serious axe violation and no layout fault on any screen or dialog`, async () => {
        await openAppPage();
        await call(`setTheme(${JSON.stringify(theme)})`);
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
        await page.setViewportSize({ width: size.width, height: size.height });
        const faults = [];
        for (const state of STATES) {
          await state.enter();
          if (!state.scope && !state.dialog) await page.evaluate(() => window.scrollTo(0, 0));
          // A screen is taken whole, below the fold too; a dialog as it covers the window.
          await page.screenshot({ path: join(SCREENSHOTS, `${state.name}-${theme}-${size.label}.png`), fullPage: !state.scope && !state.dialog });
          for (const fault of await axeFaults(state.scope)) faults.push(`${state.name}: ${fault}`);
          for (const fault of await layoutFaults()) faults.push(`${state.name}: ${fault}`);
          if (!state.scope && !state.dialog) {
            for (const fault of await popoverFaults(state.name, theme, size)) faults.push(`${state.name}: ${fault}`);
          }
          if (state.leave) await state.leave();
        }
        assert.deepEqual(faults, [], "faults:\n" + faults.join("\n"));
        assert.deepEqual(page.problems, []);
      });
    }
  }
});

describe("screens and scrolling", () => {
  test("a screen opens at its top, whichever way it is chosen, wherever the one before was scrolled", async () => {
    await openAppPage();
    await page.setViewportSize({ width: SIZES[1].width, height: SIZES[1].height });
    // From the Mining screen scrolled to its end, by a tab, the fragment and a shortcut.
    const ways = [
      { to: "pool", choose: () => page.locator(".navbar .tab", { hasText: "Pool" }).click() },
      { to: "metrics", choose: () => page.evaluate(() => { window.location.hash = "#metrics"; }) },
      { to: "settings", choose: () => page.keyboard.press("Control+8") },
    ];
    for (const { to, choose } of ways) {
      await showScreen("mining", "app.miningSummary !== null && !app.miningSummaryBusy");
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      assert.ok(await page.evaluate(() => window.scrollY) > 0, "the Mining screen scrolls at this size");
      await choose();
      await waitForApp(page, `app.tab === ${JSON.stringify(to)}`);
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      assert.equal(await page.evaluate(() => window.scrollY), 0, to + " opens at its top");
      // A screen shorter than the window would open at its top anyway.
      assert.ok(await page.evaluate(() => document.documentElement.scrollHeight > window.innerHeight + 100), to + " scrolls at this size");
    }
    assert.deepEqual(page.problems, []);
  });
});

describe("wallet activity rows from the keyboard", () => {
  test("a row's title button opens its transaction with Enter and Space; its links do their own thing", async () => {
    await openAppPage();
    await page.setViewportSize({ width: SIZES[0].width, height: SIZES[0].height });
    await showScreen("wallet", "app.activity !== null && app.activityItems().length > 0");
    await page.getByRole("tab", { name: /^Activity/ }).click();
    const filters = ["Tickets", "Heartbeat rewards", "Ledger rewards"];
    for (const name of filters) await page.getByLabel(name).uncheck();
    const row = page.locator(".activity-row").filter({ has: page.locator(".activity-meta .text-btn:not(.mono)") }).first();
    await row.waitFor({ timeout: BOUND_MS });
    const title = row.locator(".activity-open");
    const id = await row.locator(".activity-meta button.mono").getAttribute("title");
    for (const key of ["Enter", "Space"]) {
      await title.focus();
      await page.keyboard.press(key);
      await waitForApp(page, `app.selectedTransaction !== null && app.selectedTransaction.item.id === ${JSON.stringify(id)}`);
      await closeWithEscape("app.selectedTransaction === null");
    }
    // The counterparty link opens the contact editor and not the transaction.
    await row.locator(".activity-meta .text-btn:not(.mono)").focus();
    await page.keyboard.press("Enter");
    await waitForApp(page, "app.contactModalOpen");
    assert.equal(await appState(page, "app.selectedTransaction"), null);
    await closeWithEscape("!app.contactModalOpen");
    for (const name of filters) await page.getByLabel(name).check();
    assert.deepEqual(page.problems, []);
  });
});
