// The wallet, mining, chain and metrics screens' pure helpers under Node.js.
// Expectations are written by hand from the screens' rules.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { loadUiScript } from "./ui_script.mjs";

const ui = loadUiScript();

const item = (kind, id, height) => ({ kind, id, heartbeat_height: height, amount: 1 });

describe("wallet", () => {
  test("contact names are cut to 40 code points, never inside a surrogate pair", () => {
    const cases = [
      ["  Alice  ", "Alice"],
      ["a".repeat(39) + "😀xyz", "a".repeat(39) + "😀"],
      ["😀".repeat(45), "😀".repeat(40)],
      ["", ""],
      [null, ""],
    ];
    for (const [name, expected] of cases) assert.equal(ui.ozraContactLabel(name), expected, JSON.stringify(name));
  });

  test("activity pages merge by key: a refresh keeps the deeper history of the same wallet, another wallet restarts", () => {
    const first = { public_key: "k1", pending: [], confirmed: [item("sent", "a", 30), item("received", "b", 25)], next_before_height: 20 };
    const older = { public_key: "k1", pending: [], confirmed: [item("received", "b", 25), item("ticket", "c", 12)], next_before_height: 5 };
    let held = ui.ozraMergeActivityPage(null, 0, first, false);
    assert.equal(held.depth, 1);
    held = ui.ozraMergeActivityPage(held.activity, held.depth, older, true);
    assert.deepEqual(held.activity.confirmed.map((entry) => entry.id), ["a", "b", "c"]);
    assert.equal(held.activity.next_before_height, 5);
    assert.equal(held.depth, 2);
    // A refreshed first page with a new item on top keeps the older rows below its cursor.
    const refreshed = { public_key: "k1", pending: [item("sent", "p", null)], confirmed: [item("self", "n", 31), item("sent", "a", 30)], next_before_height: 20 };
    const kept = ui.ozraMergeActivityPage(held.activity, held.depth, refreshed, false);
    assert.deepEqual(kept.activity.confirmed.map((entry) => entry.id), ["n", "a", "c"]);
    assert.equal(kept.activity.next_before_height, 5);
    assert.equal(kept.depth, 2);
    assert.equal(kept.activity.pending.length, 1);
    const other = ui.ozraMergeActivityPage(held.activity, held.depth, { ...refreshed, public_key: "k2" }, false);
    assert.deepEqual(other.activity.confirmed.map((entry) => entry.id), ["n", "a"]);
    assert.equal(other.depth, 1);
    // The same kind, id and height twice shows once; another height is another row.
    const twice = ui.ozraMergeActivityPage(other.activity, other.depth, { confirmed: [item("self", "n", 31), item("self", "n", 7)], next_before_height: null }, true);
    assert.deepEqual(twice.activity.confirmed.map((entry) => entry.id + entry.heartbeat_height), ["n31", "a30", "n7"]);
  });
});

describe("mining", () => {
  test("hash rate from two samples, counters going backwards and mining off", () => {
    const on = (hashes) => ({ heartbeat_mining_enabled: true, heartbeat_hashes: hashes });
    let mining = { hashes: null, sampledAt: null, hashrate: null };
    mining = ui.ozraSampleHashrate(mining, on(1000000), 10000);
    assert.equal(mining.hashrate, null);
    mining = ui.ozraSampleHashrate(mining, on(16000000), 15000);
    assert.equal(mining.hashrate, 3000000);
    mining = ui.ozraSampleHashrate(mining, on(500), 20000);
    assert.equal(mining.hashrate, 3000000);
    mining = ui.ozraSampleHashrate(mining, on(10500), 25000);
    assert.equal(mining.hashrate, 2000);
    assert.equal(ui.ozraSampleHashrate(mining, { heartbeat_mining_enabled: false, heartbeat_hashes: 99999 }, 30000).hashrate, 0);
    assert.equal(ui.ozraNiceMeterMaximum(3000000, 1000000), 5000000);
    assert.equal(ui.ozraNiceMeterMaximum(400, 1000000), 1000000);
  });

  test("network work on BigInt and the worker field", () => {
    assert.equal(ui.ozraWorkPerHeartbeat("f".repeat(64)), 1);
    assert.equal(ui.ozraWorkPerHeartbeat("0000003" + "f".repeat(57)), 2 ** 26);
    assert.equal(ui.ozraWorkPerHeartbeat("xyz"), null);
    assert.equal(ui.ozraWorkPerHeartbeat("1".repeat(65)), null);
    for (const [value, expected] of [[0, 1], ["abc", 1], ["", 1], [1000, 256], [3.9, 3], ["7", 7]]) {
      assert.equal(ui.ozraNormalizedWorkers(value, 256), expected, JSON.stringify(value));
    }
    assert.equal(ui.ozraNormalizedWorkers(1000, undefined), 256);
  });
});

describe("transaction dialog", () => {
  test("outputs and totals: fee outputs of value 0 left out, ticket slices, null when any part is missing", () => {
    const transaction = {
      kind: "Ledger transaction",
      inputs: [{ value: 5000 }],
      outputs: [{ owner: "o", value: 3999 }],
      fee_split: { heartbeat_miner: { value: 0, owner: null }, ledger_winner: { value: 1, owner: null } },
    };
    const outputs = ui.ozraTransactionOutputs(transaction);
    assert.deepEqual(outputs.map((output) => output.label), ["Output 1", "Ledger winner fee"]);
    assert.match(outputs[1].note, /^Goes to the Ledger winner, known once mined\./);
    assert.deepEqual(ui.ozraTransactionTotals({ item: transaction }), { in: 5000, out: 4000 });
    assert.deepEqual(ui.ozraTransactionTotals({ item: { ...transaction, inputs: [{ value: null }] } }), { in: null, out: 4000 });
    assert.deepEqual(ui.ozraTransactionTotals({ item: { ...transaction, inputs: [] } }), { in: null, out: 4000 });
    assert.deepEqual(ui.ozraTransactionTotals({ item: transaction, loading: true }), { in: null, out: null });
    assert.deepEqual(ui.ozraTransactionTotals({ item: { id: "r", reward: true, inputs: [], outputs: [{ value: 7 }] } }), { in: 0, out: 7 });
    const ticket = ui.ozraTransactionOutputs({ kind: "Mining ticket", budget: 1000, lifecycle_heartbeats: 19, fee: 1 });
    assert.deepEqual(ticket.map((output) => output.label), ["Ticket budget", "Inclusion fee"]);
    assert.match(ticket[0].note, /slices of about 0\.00000052 OZRA/);
    assert.deepEqual(ui.ozraTransactionOutputs({ kind: "Mining ticket", budget: 1000 }), []);
  });
});

describe("metrics", () => {
  test("nice ticks and bounds", () => {
    assert.deepEqual(ui.ozraNiceTicks(0, 120, 5), [0, 50, 100, 150]);
    assert.deepEqual(ui.ozraNiceTicks(4, 6, 5), [4, 4.5, 5, 5.5, 6]);
    assert.deepEqual(ui.ozraNiceTicks(NaN, 1), []);
    const flat = Array.from({ length: 10 }, (_, i) => ({ x: i + 1, y: 60 }));
    const bounds = ui.ozraChartBounds("interval", flat);
    assert.deepEqual([bounds.low, bounds.high, bounds.minX, bounds.maxX], [0, 150, 1, 10]);
    assert.equal(ui.ozraChartPoint(bounds, { x: 1, y: 60 }).y.toFixed(1), "83.2");
    const outage = ui.ozraChartBounds("interval", [{ x: 1, y: 60 }, { x: 2, y: 10800 }]);
    assert.equal(outage.high, 600);
    assert.equal(ui.ozraChartPoint(outage, { x: 2, y: 10800 }).y, 10);
    const constant = ui.ozraChartBounds("utxos", [{ x: 1, y: 5 }, { x: 2, y: 5 }]);
    assert.deepEqual([constant.low, constant.high], [4, 6]);
  });

  test("thinning keeps at most 300 points, the first, the last and a spike", () => {
    const points = Array.from({ length: 1000 }, (_, i) => ({ x: i, y: i === 517 ? 900 : i % 7 }));
    const thin = ui.ozraThinSeries(points);
    assert.ok(thin.length <= 300, String(thin.length));
    assert.equal(thin[0], points[0]);
    assert.equal(thin[thin.length - 1], points[999]);
    assert.ok(thin.includes(points[517]));
    assert.ok(thin.every((point, i) => i === 0 || point.x > thin[i - 1].x));
    const short = points.slice(0, 300);
    assert.equal(ui.ozraThinSeries(short), short);
  });

  test("difficulty on BigInt and the label forms", () => {
    const limit = "0000003" + "f".repeat(57);
    assert.equal(ui.ozraRelativeDifficulty(limit, limit), 1);
    assert.equal(ui.ozraRelativeDifficulty(limit, "0000001" + "f".repeat(57)), 2);
    assert.equal(ui.ozraRelativeDifficulty(limit, "0"), Number(BigInt("0x" + limit) * 1000n) / 1000);
    for (const [value, expected] of [[1500, "1.5k"], [25000000, "25M"], [0.5, "0.5"], [3.25, "3.25"], [2e9, "2B"], [12, "12"], [NaN, "-"]]) {
      assert.equal(ui.ozraCompactNumber(value), expected, String(value));
    }
    for (const [value, expected] of [[1536, "1.5KiB"], [512, "512B"], [12 * 1024, "12KiB"], [1.5 * 1024 ** 2, "1.5MiB"]]) {
      assert.equal(ui.ozraCompactBytesLabel(value), expected, String(value));
    }
    for (const [value, expected] of [[1536, "1.5 KiB"], [100, "100 B"], [-3, "0 B"], [3 * 1024 ** 3, "3.00 GiB"]]) {
      assert.equal(ui.ozraBytesLabel(value), expected, String(value));
    }
    for (const [value, expected] of [["1000", 1000], [1000, 1000], ["all", "all"], ["100", 100], ["x", 100], [null, 100]]) {
      assert.equal(ui.ozraMetricsRange(value), expected, String(value));
    }
  });
});
