// Views of the wallet and mining screens over a real node holding the
// fixture miner's wallet: the addresses view with its two filters, the copy
// helpers with the clipboard granted, refused and missing, the Mining
// screen's information pop-overs, and the unspent outputs paged and marked
// reserved by a pending transfer (last, since that transfer stays).
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, waitForApp, appState, screenshot, expectFlash, markSetupDone, BOUND_MS } from "./harness.mjs";
import { walletSuite, screenPage, status, recordPosts } from "./screens_support.mjs";

const suite = walletSuite();
const RECIPIENT = "b33da563c5cc1f65a562670b1eed23fc0c365bd0cce04d454c1149ee82610ae6";
const MINING_ADDRESS = "e822efa3bd66624b20d307d38b9dd01690809cae39bd923ee5157243888db6b0";
const RECEIVE_ADDRESS = "1315ccd6861c418453aaa16ae36cc3a32e19bb7cea47d556281fd2609fe071d3";

// Base units as OZRA text, written out by hand for the test's figures.
function ozra(units) {
  const whole = Math.floor(units / 1e8);
  const rest = String(units % 1e8).padStart(8, "0").replace(/0+$/, "");
  return rest ? whole + "." + rest : String(whole);
}

// The rows once the list is drawn in full (long lists come in slices).
async function addressRows(page) {
  await page.locator(".addresses-view .rows[aria-busy]").waitFor({ state: "detached", timeout: BOUND_MS });
  return page.locator(".addresses-view li.row").evaluateAll((rows) =>
    rows.map((row) => [
      row.querySelector("strong").textContent,
      [...row.querySelectorAll(".pill")].filter((pill) => pill.style.display !== "none").map((pill) => pill.textContent).join(" "),
      row.querySelector(".mono").textContent,
    ]));
}

describe("addresses view", () => {
  test("shows the mining identity and the used or current addresses, all of them on request, anew on every visit", async () => {
    const page = await screenPage(suite.node, "wallet");
    const posts = recordPosts(page, "/api/wallet/addresses");
    await page.getByRole("tab", { name: "Addresses" }).click();
    const relevant = page.getByRole("button", { name: "Used & current (2)" });
    await relevant.waitFor({ timeout: BOUND_MS });
    assert.equal(await relevant.getAttribute("aria-pressed"), "true");
    // The fixture wallet has 1,000 receive and 1,000 change addresses besides its mining key.
    const all = page.getByRole("button", { name: "All (2001)" });
    assert.equal(await all.getAttribute("aria-pressed"), "false");
    assert.deepEqual(await addressRows(page), [
      ["Mining address", "Used", MINING_ADDRESS],
      ["Receive #1", "Current", RECEIVE_ADDRESS],
    ]);
    assert.deepEqual(posts, ["{}"]);

    await all.click();
    assert.equal(await all.getAttribute("aria-pressed"), "true");
    const rows = await addressRows(page);
    assert.equal(rows.length, 2001);
    assert.deepEqual(rows.slice(0, 3).map(([label, pills]) => [label, pills]), [["Mining address", "Used"], ["Receive #1", "Current"], ["Receive #2", ""]]);
    assert.deepEqual(rows.slice(1000, 1002).map(([label]) => label), ["Receive #1000", "Change #1"]);
    assert.deepEqual(rows.at(-1).slice(0, 2), ["Change #1000", ""]);
    const listed = (await (await suite.node.post("/api/wallet/addresses", {})).json).addresses.map((row) => row.address);
    assert.deepEqual(rows.map((row) => row[2]), listed, "in the node's order");
    await screenshot(page, "wallet-addresses");

    await page.getByRole("tab", { name: /^Activity/ }).click();
    await page.getByRole("tab", { name: "Addresses" }).click();
    await waitForApp(page, "app.walletAddresses !== null && !app.walletAddressesBusy");
    assert.equal(posts.length, 2);
    assert.equal((await addressRows(page)).length, 2001, "the filter stays");
    await page.context().close();
  });

  test("a failed load shows the node's text in the view and as a notification, and the next visit tries again", async () => {
    let failing = true;
    const page = await screenPage(suite.node, "wallet", {
      routes: [["**/api/wallet/addresses", (route) => (failing
        ? route.fulfill({ status: 503, contentType: "application/json", body: '{"error":"wallet <b>busy</b>"}' })
        : route.continue())]],
    });
    await page.getByRole("tab", { name: "Addresses" }).click();
    await expectFlash(page, "wallet <b>busy</b>", "error");
    const view = page.locator(".addresses-view");
    assert.equal(await view.locator(".notice.danger").textContent(), "wallet <b>busy</b>");
    assert.equal(await view.locator("b").count(), 0);
    assert.equal(await view.getByText("No addresses match this filter.").isVisible(), false);
    assert.equal(await page.getByRole("button", { name: "Used & current", exact: true }).isVisible(), true, "no count before addresses arrived");
    failing = false;
    await page.getByRole("tab", { name: /^Activity/ }).click();
    await page.getByRole("tab", { name: "Addresses" }).click();
    await page.getByRole("button", { name: "Used & current (2)" }).waitFor({ timeout: BOUND_MS });
    assert.equal(await view.locator(".notice.danger").isVisible(), false);
    await page.context().close();
  });
});

describe("copy helpers", () => {
  // Replaces the asynchronous clipboard by nothing and the copy command by one
  // that answers `works` and records what was selected when it ran.
  async function withoutAsyncClipboard(page, works) {
    await page.addInitScript((works) => {
      Object.defineProperty(Navigator.prototype, "clipboard", { get: () => undefined, configurable: true });
      window.__copies = [];
      document.execCommand = (command) => {
        const area = document.body.lastElementChild;
        window.__copies.push({
          command,
          last: area.tagName,
          selected: area.value.slice(area.selectionStart, area.selectionEnd),
          readOnly: area.readOnly,
        });
        return works;
      };
    }, works);
  }

  const cases = [
    { label: "clipboard granted", options: { permissions: ["clipboard-read", "clipboard-write"] }, kind: "success", clipboard: true },
    { label: "clipboard refused", options: { permissions: [] }, kind: "error", message: /^Failed to execute 'writeText' on 'Clipboard': Write permission denied\.$/ },
    { label: "copy command only, working", prepare: (page) => withoutAsyncClipboard(page, true), kind: "success", command: true },
    { label: "copy command only, failing", prepare: (page) => withoutAsyncClipboard(page, false), kind: "error", command: true,
      message: /^Copying is unavailable here; select the address manually$/ },
  ];

  test("copy the receive address, a listed address and a transaction id, or say why not", async () => {
    const { wallet_receive_address: receive } = await status(suite.node);
    assert.equal(receive, RECEIVE_ADDRESS);
    for (const { label, options = {}, prepare, kind, message, clipboard, command } of cases) {
      const page = await openPage(options);
      await markSetupDone(page, suite.node);
      if (prepare) await prepare(page);
      await page.goto(suite.node.url + "#wallet");
      await waitForApp(page, "app.initialized && app.status.wallet_unlocked === true && app.activity !== null");
      const activityId = await page.locator(".activity-row .activity-meta button.mono").first().getAttribute("title");
      const copies = [
        ["Wallet address copied", receive, () => page.locator(".balance-panel").getByRole("button", { name: "Copy address" }).click()],
        ["Transaction ID copied", activityId, () => page.locator(".activity-row .activity-meta button.mono").first().click()],
        ["Address copied", MINING_ADDRESS, async () => {
          await page.getByRole("tab", { name: "Addresses" }).click();
          await page.locator(".addresses-view li.row", { hasText: "Mining address" }).getByRole("button", { name: "Copy" }).click();
        }],
      ];
      for (const [success, text, click] of copies) {
        await page.evaluate(() => window.Alpine.$data(document.body).notify("cleared"));
        await click();
        const shown = kind === "success" ? success : message;
        await page.waitForFunction(
          ({ wanted, source, flags }) => {
            const flash = window.Alpine.$data(document.body).flash;
            return flash && flash.kind === wanted && new RegExp(source, flags).test(flash.message);
          },
          { wanted: kind, source: typeof shown === "string" ? "^" + shown + "$" : shown.source, flags: "" },
          { timeout: BOUND_MS },
        );
        if (clipboard) assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text, label + ": " + success);
        if (command) {
          assert.deepEqual(await page.evaluate(() => window.__copies.at(-1)), { command: "copy", last: "TEXTAREA", selected: text, readOnly: true }, label);
          assert.equal(await page.locator("body > textarea").count(), 0, label + ": the text area is gone");
        }
        // The transaction dialog must not open for a copied id.
        assert.equal(await appState(page, "app.selectedTransaction"), null, label);
      }
      await page.context().close();
    }
  });

  test("nothing is copied or said for an empty value or a missing receive address", async () => {
    const page = await screenPage(suite.node, "wallet", {
      routes: [["**/api/status", async (route) => {
        const answer = await route.fetch();
        const json = await answer.json();
        delete json.wallet_receive_address;
        await route.fulfill({ response: answer, json });
      }]],
    });
    await page.locator(".balance-panel").getByText("Wallet unavailable").waitFor({ timeout: BOUND_MS });
    await page.evaluate(async () => {
      window.__written = [];
      Object.defineProperty(navigator, "clipboard", { value: { writeText: async (text) => window.__written.push(text) } });
      const app = window.Alpine.$data(document.body);
      await app.copyWalletAddress();
      await app.copyValue("");
      await app.copyValue(null, "Address copied");
    });
    assert.deepEqual(await page.evaluate(() => window.__written), []);
    assert.equal(await appState(page, "app.flash"), null);
    await page.context().close();
  });
});

describe("mining pop-overs", () => {
  const POPOVERS = [
    ["How is the automatic budget calculated?", "The affordable ticket budget continuous mining pays: this miner's share of the equilibrium between all miners holding ticket weight during the ticket's active Heartbeats. With N miners it is (N \u2212 1) / N\u00b2 of the expected subsidy. The consensus minimum is the lower bound. Variable Ledger fees and Heartbeat-miner rebates are excluded."],
    ["Where do Heartbeat rewards come from?", "A Heartbeat pays its miner a share of Ledger transaction fees, the inclusion fees of the tickets it includes, and the part of every active ticket's budget that is spent in it. Electricity and hardware costs are not known to the node."],
    ["What counts as spent?", "The budget and inclusion fee of every ticket of this wallet included in the window, counted in full at inclusion even though the budget pays out over the ticket's lifetime."],
    ["Why can Heartbeat rewards include my own spend?", "If this node mines Heartbeats while its tickets are active, part of its own ticket budgets comes back as Heartbeat rewards. The total counts both sides, so that part cancels out."],
  ];

  test("each opens its own text beside its figure and closes on a click outside", async () => {
    // Continuous Ledger mining shown as on, so that the automatic budget is on screen.
    const page = await screenPage(suite.node, "mining", {
      routes: [["**/api/status", async (route) => {
        const answer = await route.fetch();
        await route.fulfill({ response: answer, json: { ...(await answer.json()), ledger_mining_enabled: true } });
      }]],
    });
    await waitForApp(page, "app.miningSummary !== null");
    const figures = ["Automatic budget", "Earned", "Spent", "Net"];
    for (const [index, [question, text]] of POPOVERS.entries()) {
      const button = page.getByRole("button", { name: question });
      assert.equal(await button.count(), 1, question);
      const fact = page.locator(".fact").filter({ has: button });
      assert.match(await fact.locator(".fact-label").evaluate((label) => label.firstChild.textContent), new RegExp("^" + figures[index] + " $"));
      await button.click();
      const note = fact.getByRole("note");
      await note.waitFor({ timeout: BOUND_MS });
      assert.equal(await note.textContent(), text, question);
      assert.equal(await button.getAttribute("aria-expanded"), "true");
      assert.equal(await page.getByRole("note").count(), 1, "one pop-over at a time");
      // Not cut off by the rounded grid of figures it opens from.
      const seen = await note.evaluate((element) => {
        element.scrollIntoView({ block: "center" });
        const box = element.getBoundingClientRect();
        return element.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height * 0.8));
      });
      assert.equal(seen, true, question + " is drawn in full");
      if (index === 0 || index === 3) await screenshot(page, "mining-popover-" + (index === 0 ? "budget" : "net"));
      await page.locator("h1").click();
      await note.waitFor({ state: "hidden", timeout: BOUND_MS });
      assert.equal(await button.getAttribute("aria-expanded"), "false");
    }
    // The Ledger section's Spent has the pop-over, the Total's does not.
    const spent = page.locator(".result-block").filter({ hasText: "Ledger mining" }).getByRole("button", { name: "What counts as spent?" });
    assert.equal(await spent.count(), 1);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

describe("unspent outputs", () => {
  test("listed largest first in pages, then marked reserved by a pending transfer", async () => {
    // The page's first request asks for 200 rows; it is answered with 5 so that paging shows.
    let first = true;
    const page = await screenPage(suite.node, "wallet", {
      routes: [["**/api/wallet/utxos?limit=200", (route) => {
        if (!first) return route.continue();
        first = false;
        return route.continue({ url: route.request().url().replace("limit=200", "limit=5") });
      }]],
    });
    const utxoReads = [];
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (url.pathname === "/api/wallet/utxos") utxoReads.push(url.search);
    });
    const { wallet_utxos: total } = await status(suite.node);
    assert.equal(total, 38);
    await page.getByRole("tab", { name: "UTXOs 38" }).click();
    const view = page.locator(".utxos-view");
    const shownRows = () => view.locator("li.row").evaluateAll((rows) =>
      rows.map((row) => [...row.children].filter((part) => part.style.display !== "none").map((part) => part.textContent)));
    const nodeRows = async (query) => JSON.parse(String((await suite.node.get("/api/wallet/utxos?" + query)).body)).utxos
      .map((utxo) => [utxo.transaction_id + ":" + utxo.output_index, ...(utxo.reserved ? ["Reserved"] : []), ozra(utxo.value) + " OZRA"]);
    await waitForApp(page, "app.utxoPage !== null");
    assert.deepEqual(await shownRows(), await nodeRows("limit=5"));
    assert.equal(await view.locator(".list-head").textContent(), "OutputValue");
    assert.equal(await view.getByText("Largest first · showing 5 of 38").isVisible(), true);
    await view.getByRole("button", { name: "Show more" }).click();
    await waitForApp(page, "app.utxoPage.utxos.length === 38 && !app.utxosLoading");
    assert.deepEqual(await shownRows(), await nodeRows("limit=38"));
    assert.equal(await view.locator(".list-foot").isVisible(), false);
    assert.deepEqual(utxoReads, ["?limit=200", "?offset=5"]);
    const values = (await nodeRows("limit=38")).map((row) => row.at(-1));
    assert.ok(values.length === 38 && values[0] === "50 OZRA");

    // A pending transfer reserves outputs; the next refresh reloads the list with as many rows as were shown.
    const sent = await suite.node.post("/api/ledger-transactions", { recipient: RECIPIENT, amount: 6_000_000_000, fee: 1000 });
    assert.equal(sent.status, 200);
    const after = await status(suite.node);
    assert.ok(after.wallet_spendable_utxos < after.wallet_utxos);
    await page.evaluate(() => window.Alpine.$data(document.body).refresh(true));
    await view.locator(".pill", { hasText: "Reserved" }).first().waitFor({ timeout: BOUND_MS });
    await waitForApp(page, "!app.utxosLoading");
    assert.equal(await view.locator(".list-head span").first().textContent(),
      "Output · " + after.wallet_spendable_utxos + " of " + after.wallet_utxos + " spendable now");
    assert.deepEqual(await shownRows(), await nodeRows("limit=" + after.wallet_utxos));
    assert.equal(utxoReads.at(-1), "?limit=200");
    await screenshot(page, "wallet-utxos-reserved");
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
