// The pool and wallet screens over the long fixture's chain past the Stratum
// activation height (the tip of `stratum_era`, height 320, whose ancestors
// hold the whole `wallet_activity` branch), with the fixture miner's wallet:
// real Stratum miners whose names hold markup, the wallet's activity paged
// through the node's cursor to its end, and its long lists (2,001 addresses,
// 4,382 unspent outputs) drawn in full.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import {
  Node,
  LONG_FIXTURE,
  BOUND_MS,
  branchDataDir,
  launchBrowser,
  openPage,
  waitForApp,
  appState,
  screenshot,
  restoreMinerWallet,
  expectFlash,
  markSetupDone,
  freePort,
} from "./harness.mjs";
import { StratumClient } from "./stratum_client.mjs";

let node;
let browser;

before(async () => {
  node = await Node.start(branchDataDir("stratum_era"));
  await restoreMinerWallet(node);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await node?.stop();
  node?.remove();
});

async function longChainPage(fragment, prepare) {
  const page = await openPage();
  await markSetupDone(page, node);
  if (prepare) await prepare(page);
  page.dialogs = [];
  page.on("dialog", (dialog) => {
    page.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  await page.goto(node.url + fragment);
  await waitForApp(page, "app.initialized && app.status.wallet_unlocked === true");
  return page;
}

const hex = (bytes) => Buffer.from(bytes).toString("hex");

// The blocks of the active chain from height 1 to the tip of `stratum_era`,
// laid out as the fixture's own listing describes them: main up to the fork,
// the side branch, then the two appended branches.
function activeChain(fixture) {
  const segments = [];
  let first = fixture.main_length + fixture.side_length + fixture.invalid_branch_length;
  for (const branch of fixture.branches) {
    segments.push({ ...branch, first });
    first += branch.length;
  }
  const named = (name) => segments.find((segment) => segment.name === name);
  const walletBranch = named("wallet_activity");
  const stratumBranch = named("stratum_era");
  assert.equal(walletBranch.parent, fixture.side_tip);
  assert.equal(stratumBranch.parent, walletBranch.tip);
  const blocks = [
    ...fixture.blocks.slice(0, fixture.fork_height),
    ...fixture.blocks.slice(fixture.main_length, fixture.main_length + fixture.side_length),
    ...fixture.blocks.slice(walletBranch.first, walletBranch.first + walletBranch.length),
    ...fixture.blocks.slice(stratumBranch.first, stratumBranch.first + stratumBranch.length),
  ];
  blocks.forEach((block, index) => assert.equal(block.header.height, index + 1));
  // A block's hash is the parent field of the block above it.
  const hashes = blocks.map((block, index) => (index + 1 < blocks.length ? hex(blocks[index + 1].header.parent) : stratumBranch.tip));
  return { blocks, hashes };
}

// The wallet's rows read straight from the blocks: a reward for every block
// and every Ledger block the miner's key made, a ticket and a sent transfer
// wherever an input is signed with that key, and the two spends of the HTLC
// locks (claim and refund) that pay the wallet. Rewards carry their block's
// hash as id; the other rows are compared by kind and height.
const HTLC_LOCK_TX = "7d0eb06e8d416b2635971ecb769c4e0c5121c52f58b41d9cceafa7538d77f970";

function expectedActivityRows() {
  const fixture = JSON.parse(readFileSync(LONG_FIXTURE, "utf8"));
  const { blocks, hashes } = activeChain(fixture);
  const miner = fixture.miner_public_key;
  const rows = [];
  blocks.forEach((block, index) => {
    const height = block.header.height;
    if (hex(block.header.miner_public_key) === miner) rows.push(["Heartbeat reward", hashes[index], height].join("|"));
    for (const ticket of block.tickets) {
      if (ticket.inputs.some((input) => hex(input.public_key) === miner)) rows.push("Mining ticket|" + height);
    }
    if (!block.sidecar) return;
    rows.push(["Ledger reward", hashes[index], height].join("|"));
    for (const transaction of block.sidecar.transactions) {
      if (transaction.inputs.some((input) => input.public_key && hex(input.public_key) === miner)) {
        rows.push("Sent|" + height);
      } else if (transaction.inputs.some((input) => hex(input.previous_output.transaction_id) === HTLC_LOCK_TX)) {
        rows.push("Received|" + height);
      }
    }
  });
  return rows.sort();
}

describe("pool screen past the Stratum height", () => {
  test("lists real Stratum miners whose names and devices hold markup as plain text", async () => {
    const page = await longChainPage("#pool");
    await waitForApp(page, "app.pool !== null");
    const port = await freePort();
    await page.locator("#ozra-pool-port").fill(String(port));
    await page.getByRole("switch").click();
    await expectFlash(page, "Pool settings saved");
    await waitForApp(page, "app.poolStateLabel() === 'Open'");
    assert.equal(await page.locator(".status-line").textContent(), "Listening on " + (await appState(page, "app.pool.listening")));

    // (worker name, device the miner reports, address it is paid to)
    const miners = [
      ["<img src=x onerror=alert(1)>", "<script>alert(2)</script>", "ab".repeat(32)],
      ['"><svg onload=alert(3)>', "<b onmouseover=alert(4)>rig</b>", "cd".repeat(32)],
      ["&lt;i&gt;entity&lt;/i&gt;", "cgminer/4.12", "ef".repeat(32)],
    ];
    const clients = [];
    for (const [worker, device, address] of miners) {
      const client = await StratumClient.connect(port);
      clients.push(client);
      await client.login(device, address + "." + worker);
    }
    try {
      await page.evaluate(() => window.Alpine.$data(document.body).refresh(true));
      await waitForApp(page, `app.pool.miners.length === ${miners.length} && app.poolStateLabel() === 'Mining'`);
      const table = page.locator(".panel").filter({ has: page.getByRole("heading", { name: "Miners" }) }).locator("tbody");
      const rows = await table.locator("tr").evaluateAll((trs) =>
        trs.map((tr) => {
          const cells = [...tr.querySelectorAll("td")];
          return { worker: cells[0].textContent, pays: cells[1].title, device: cells[7].textContent, elements: cells.reduce((n, td) => n + td.children.length, 0) };
        }));
      assert.deepEqual(
        rows.sort((a, b) => a.pays.localeCompare(b.pays)),
        miners.map(([worker, device, address]) => ({ worker, pays: address, device, elements: 0 })),
      );
      assert.equal(await page.locator("section[aria-label=Pool] .fact-value").nth(1).textContent(), String(miners.length));
      // Nothing the miners sent became an element or ran.
      assert.equal(await page.locator("img, b, [onerror], [onload], [onmouseover], i:not(.legend-dot)").count(), 0);
      assert.equal(await page.locator("script").filter({ hasText: "alert" }).count(), 0);
      assert.deepEqual(page.dialogs, []);
      await screenshot(page, "pool-markup-workers");
      assert.deepEqual(page.problems, []);
    } finally {
      for (const client of clients) client.close();
    }
    await page.getByRole("switch").click();
    await expectFlash(page, "Pool closed");
    await page.context().close();
  });
});

// Waits until the list in `container` (a selector) has all its rows: long
// lists are drawn in slices, the container busy meanwhile.
async function drawn(page, container) {
  await page.locator(container + "[aria-busy]").waitFor({ state: "detached", timeout: BOUND_MS });
}

// Leaves the Wallet for the Dashboard and comes back.
async function returnToWallet(page) {
  const nav = page.locator("nav.navbar");
  await nav.getByRole("button", { name: "Dashboard", exact: true }).last().click();
  await page.locator("section[aria-label=Dashboard]").waitFor({ timeout: BOUND_MS });
  await nav.getByRole("button", { name: /Wallet/ }).click();
  await page.locator("section[aria-label=Wallet]").waitFor({ timeout: BOUND_MS });
}

// The recipient of the fixture's transfers, kept as a contact whose name is markup.
const RECIPIENT = "b33da563c5cc1f65a562670b1eed23fc0c365bd0cce04d454c1149ee82610ae6";
const MARKUP_CONTACT = '<img src=x onerror=alert(5)><b>payee</b>';

describe("wallet activity over the long chain", () => {
  test("pages to the end through the node's cursor, each row once, as the blocks hold them, and again after a return", async () => {
    const cursors = [];
    const page = await longChainPage("#wallet", (page) => page.addInitScript((contacts) => {
      if (window.location.protocol === "http:") window.localStorage.setItem("ozraContacts", contacts);
    }, JSON.stringify([{ name: MARKUP_CONTACT, address: RECIPIENT }])));
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (url.pathname === "/api/wallet/activity") cursors.push(url.searchParams.get("before_height"));
    });
    await waitForApp(page, "app.activity !== null && app.activityItems().length > 0");
    const rows = page.locator(".activity-list .activity-row");
    while (await appState(page, "app.activityHasMore()")) {
      const shown = await rows.count();
      // The last page can arrive between the question above and this scroll,
      // hiding the marker: a scroll that waited for it to be visible would
      // then wait for good.
      await page.evaluate(() => document.querySelector(".activity-list .sentinel").scrollIntoView());
      await page.waitForFunction(
        (count) => document.querySelectorAll(".activity-list .activity-row").length > count ||
          !window.Alpine.$data(document.body).activityHasMore(),
        shown,
        { timeout: BOUND_MS },
      );
    }
    const readRows = async () => {
      await drawn(page, ".activity-rows");
      return rows.evaluateAll((items) =>
        items.map((row) => {
          const party = row.querySelector(".activity-meta .text-btn:not(.mono)");
          return {
            label: row.querySelector(".activity-main strong").textContent,
            id: row.querySelector(".activity-meta button.mono").title,
            height: Number(/Heartbeat #(\d+)/.exec(row.querySelector(".activity-meta").textContent)[1]),
            party: party ? [party.textContent, party.title] : null,
          };
        }));
    };
    const shownRows = await readRows();
    // A refresh brings the newest page again; the history paged in below it stays, once.
    await page.evaluate(() => window.Alpine.$data(document.body).refresh(true));
    assert.deepEqual(await readRows(), shownRows);
    assert.equal(await appState(page, "app.activityHasMore()"), false);
    const keys = shownRows.map((row) => [row.label, row.id, row.height].join("|"));
    assert.equal(new Set(keys).size, keys.length, "no row is shown twice");
    const compared = shownRows.map((row) =>
      (row.label.endsWith("reward") ? [row.label, row.id, row.height] : [row.label, row.height]).join("|"));
    const expected = expectedActivityRows();
    assert.equal(expected.length, 415);
    assert.deepEqual(compared.sort(), expected);
    // Newest first, across the page boundary.
    const heights = shownRows.map((row) => row.height);
    assert.deepEqual(heights, [...heights].sort((a, b) => b - a));
    assert.ok(cursors.includes("121"), "the second page was asked by the node's cursor: " + JSON.stringify(cursors));
    // The contact's name stands for its address as text, on every row the node lists with that counterparty.
    let toRecipient = 0;
    for (let cursor = null, first = true; first || cursor !== null; first = false) {
      const answer = JSON.parse(String((await node.get("/api/wallet/activity" + (cursor === null ? "" : "?before_height=" + cursor))).body));
      toRecipient += [...answer.pending, ...answer.confirmed].filter((item) => item.counterparty === RECIPIENT).length;
      cursor = answer.next_before_height;
    }
    assert.ok(toRecipient > 0);
    assert.equal(shownRows.filter((row) => row.party && row.party[0] === MARKUP_CONTACT && row.party[1] === "Edit contact").length, toRecipient);
    assert.equal(shownRows.filter((row) => row.party && row.party[0].startsWith("b33da563c…")).length, 0);
    assert.equal(await page.locator(".activity-list img, .activity-list b").count(), 0);

    // Back on the Wallet after another screen: every row again, in the same order.
    await returnToWallet(page);
    assert.deepEqual(await readRows(), shownRows);
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

// Base units as OZRA text, written out by hand for the test's figures.
function ozra(units) {
  const whole = Math.floor(units / 1e8);
  const rest = String(units % 1e8).padStart(8, "0").replace(/0+$/, "");
  return rest ? whole + "." + rest : String(whole);
}

describe("long wallet lists", () => {
  // A row of the addresses view as a person reads it: label, marks, address.
  const addressRows = async (page) => {
    await drawn(page, ".addresses-view .rows");
    return page.locator(".addresses-view li.row").evaluateAll((rows) =>
      rows.map((row) => [
        row.querySelector("strong").textContent,
        [...row.querySelectorAll(".pill")].map((pill) => pill.textContent).join(" "),
        row.querySelector(".mono").textContent,
      ]));
  };

  test("both address views hold every row once drawn, in the node's order, findable, and again after a return", async () => {
    const listed = (await node.post("/api/wallet/addresses", {})).json.addresses;
    const asShown = (row) => [
      row.kind === "mining" ? "Mining address" : (row.kind === "change" ? "Change #" : "Receive #") + (row.index + 1),
      [row.current ? "Current" : "", row.used ? "Used" : ""].filter(Boolean).join(" "),
      row.address,
    ];
    const all = listed.map(asShown);
    const used = listed.filter((row) => row.kind === "mining" || row.used || row.current).map(asShown);
    // The long chain's wallet: its mining key, all 1,000 receive addresses and the first change addresses used.
    assert.equal(all.length, 2001);
    assert.equal(used.length, 1005);
    assert.deepEqual(all[0], ["Mining address", "Used", "e822efa3bd66624b20d307d38b9dd01690809cae39bd923ee5157243888db6b0"]);
    assert.deepEqual(all[1], ["Receive #1", "Used", "1315ccd6861c418453aaa16ae36cc3a32e19bb7cea47d556281fd2609fe071d3"]);
    assert.deepEqual(all.at(-1), ["Change #1000", "", "ec0fc74887e07a1329609813e153ca4e4200d85a79419aabb13ff5341430dc93"]);
    assert.deepEqual(used.slice(999).map((row) => row[0]), ["Receive #999", "Receive #1000", "Change #1", "Change #2", "Change #3", "Change #4"]);

    // In the dark theme, whose rows are lower than the light theme's.
    const page = await longChainPage("#wallet", (page) => page.addInitScript(() => {
      if (window.location.protocol === "http:") window.localStorage.setItem("ozraTheme", "dark");
    }));
    // Buttons are found by their place and text: a search by role would look at every row.
    const filter = (text) => page.locator(".addresses-view .segmented button", { hasText: text });
    await page.locator(".wallet-lists .view-tabs button", { hasText: "Addresses" }).click();
    await filter("Used & current (1005)").waitFor({ timeout: BOUND_MS });
    assert.deepEqual(await addressRows(page), used);
    await filter("All (2001)").click();
    assert.deepEqual(await addressRows(page), all);
    await filter("Used & current (1005)").click();
    assert.deepEqual(await addressRows(page), used);
    await filter("All (2001)").click();
    assert.deepEqual(await addressRows(page), all);
    // The browser's own find reaches the last row, drawn but out of view.
    assert.equal(await page.evaluate((text) => window.find(text), all.at(-1)[2]), true);
    await returnToWallet(page);
    assert.equal(await filter("All (2001)").getAttribute("aria-pressed"), "true");
    assert.deepEqual(await addressRows(page), all);
    // Rows out of view are skipped by the browser, each standing in at a
    // height until it shows: the list is exactly as long as with every row
    // laid out (a stand-in that counted the padding twice, or one fixed for
    // the light theme, would make it longer).
    const listHeight = () => page.locator(".addresses-view .rows").evaluate((list) => new Promise((done) =>
      requestAnimationFrame(() => requestAnimationFrame(() => done(list.getBoundingClientRect().height)))));
    const skipped = await listHeight();
    assert.ok(await page.locator(".addresses-view li.row").last().evaluate((row) => !row.querySelector(".mono").checkVisibility({ contentVisibilityAuto: true })),
      "the last row is skipped while out of view");
    await page.addStyleTag({ content: ".long-rows > * { content-visibility: visible !important; }" });
    assert.equal(await listHeight(), skipped);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("the unspent outputs shown to the end by Show more, largest first, each once, and again after a return", async () => {
    const expected = [];
    for (let offset = 0; offset !== null;) {
      const answer = JSON.parse(String((await node.get("/api/wallet/utxos?offset=" + offset)).body));
      expected.push(...answer.utxos.map((utxo) => [utxo.transaction_id + ":" + utxo.output_index, ...(utxo.reserved ? ["Reserved"] : []), ozra(utxo.value) + " OZRA"]));
      offset = answer.next_offset;
    }
    assert.equal(expected.length, 4382);
    assert.equal(expected[0].at(-1), "50 OZRA");

    const page = await longChainPage("#wallet");
    const view = page.locator(".utxos-view");
    const shownRows = async () => {
      await drawn(page, ".utxos-view .rows");
      return view.locator("li.row").evaluateAll((rows) => rows.map((row) => [...row.children].map((part) => part.textContent)));
    };
    await page.locator(".wallet-lists .view-tabs button", { hasText: "UTXOs 4382" }).click();
    await waitForApp(page, "app.utxoPage !== null && !app.utxosLoading");
    for (let shown = 200; shown < expected.length; shown += 200) {
      assert.equal(await view.locator(".list-foot span").textContent(), "Largest first · showing " + shown + " of 4382");
      await view.locator(".list-foot button", { hasText: "Show more" }).click();
      await waitForApp(page, `app.utxoPage.utxos.length === ${Math.min(shown + 200, expected.length)} && !app.utxosLoading`);
    }
    assert.equal(await view.locator(".list-foot").isVisible(), false);
    const rows = await shownRows();
    assert.deepEqual(rows, expected);
    const values = rows.map((row) => Number(row.at(-1).replace(" OZRA", "")));
    assert.deepEqual(values, [...values].sort((a, b) => b - a), "largest first");
    await returnToWallet(page);
    assert.deepEqual(await shownRows(), expected);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
