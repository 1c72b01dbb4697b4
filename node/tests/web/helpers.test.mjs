// The page script's pure helpers under Node.js, without a browser. The
// expected texts are written by hand from the formatting rules.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { loadUiScript } from "./ui_script.mjs";

// The script as the build embeds it, with a release host of its own.
const RELEASE_ORIGIN = "https://release.example";
const ui = loadUiScript(RELEASE_ORIGIN);

function table(name, fn, cases) {
  for (const [input, expected] of cases) {
    assert.equal(fn(...(Array.isArray(input) ? input : [input])), expected, name + "(" + JSON.stringify(input) + ")");
  }
}

describe("amounts", () => {
  test("amountLabel shows whole coins and up to 8 decimals", () => {
    table("amountLabel", ui.ozraAmountLabel, [
      [0, "0"],
      [1, "0.00000001"],
      [100000000, "1"],
      [150000000, "1.5"],
      [123456789012, "1234.56789012"],
      [1000, "0.00001"],
      [-5, "0"],
      ["abc", "0"],
      [null, "0"],
      ["250000000", "2.5"],
      [4207680100000000, "42076801"],
      [2 ** 53 + 2, "90071992.54740994"],
    ]);
  });

  test("signedAmountLabel marks the sign, zero counting as positive", () => {
    table("signedAmountLabel", ui.ozraSignedAmountLabel, [
      [0, "+0"],
      [150000000, "+1.5"],
      [-150000000, "\u22121.5"],
    ]);
  });

  test("parseAmount reads decimal text into base units", () => {
    table("parseAmount", ui.ozraParseAmount, [
      ["0", 0],
      ["1", 100000000],
      ["1.", 100000000],
      ["0,5", 50000000],
      [" 2,5 ", 250000000],
      ["0.00000001", 1],
      ["1.50000000", 150000000],
      ["1.10", 110000000],
      ["42076801", 4207680100000000],
      ["007", 700000000],
    ]);
  });

  test("parseAmount refuses malformed text and amounts above the coin supply", () => {
    for (const text of [".5", "1e3", "-1", "0.000000001", "1,000.5", "", " ", "1 000", "0x10", "42076801.00000001", "90071993", "99999999999999999999", null, undefined]) {
      assert.throws(() => ui.ozraParseAmount(text), { message: "Enter a valid amount" }, JSON.stringify(text));
    }
    assert.throws(() => ui.ozraParseAmount("x", "Enter a valid fee"), { message: "Enter a valid fee" });
  });
});

describe("identifiers, durations and rates", () => {
  test("short cuts long text to 9 + … + 7 characters", () => {
    const hash = "0123456789abcdef".repeat(4);
    table("short", ui.ozraShort, [
      [hash, "012345678\u20269abcdef"],
      ["a".repeat(18), "a".repeat(18)],
      ["a".repeat(19), "aaaaaaaaa\u2026aaaaaaa"],
      ["", "-"],
      [null, "-"],
    ]);
  });

  test("blockAgeLabel rounds the age before choosing the unit", () => {
    const now = 1_000_000_000;
    table("blockAgeLabel", (age, empty) => ui.ozraBlockAgeLabel(age === null ? null : { height: 5, timestamp: (now - age * 1000) / 1000 }, empty, now), [
      [[0], "0 s ago"],
      [[59.4], "59 s ago"],
      [[59.6], "1 min ago"],
      [[3599], "59 min ago"],
      [[7300], "2 h ago"],
      [[-30], "0 s ago"],
      [[null, "No Heartbeats"], "No Heartbeats"],
    ]);
    assert.equal(ui.ozraBlockAgeLabel({ height: 0, timestamp: 1 }, "Genesis", now), "Genesis");
  });

  test("approxDurationLabel gives the largest unit and a rest below ten", () => {
    table("approxDurationLabel", ui.ozraApproxDurationLabel, [
      [0.5, "< 1 s"],
      [45, "\u2248 45 s"],
      [12000, "\u2248 3 h 20 min"],
      [3600, "\u2248 1 h"],
      [12 * 86400, "\u2248 12 d"],
      [9.5 * 86400, "\u2248 9 d 12 h"],
      [1200 * 31536000, "> 999 y"],
      [-1, "\u2014"],
      [null, "\u2014"],
      [Infinity, "\u2014"],
    ]);
  });

  test("percentLabel", () => {
    table("percentLabel", ui.ozraPercentLabel, [
      [0, "0%"],
      [-1, "0%"],
      [NaN, "0%"],
      [0.00001, "< 0.01%"],
      [0.00042, "0.042%"],
      [0.05, "5.0%"],
      [0.375, "37.5%"],
      [0.99999, "> 99.99%"],
      [1, "100%"],
    ]);
  });

  test("ratioLabel", () => {
    table("ratioLabel", ui.ozraRatioLabel, [
      [0.00001, "< 0.0001"],
      [0.0042, "0.0042"],
      [1.234, "1.23"],
      [12.34, "12.3"],
      [12345.6, "12,346"],
      [0, "0.00"],
      [null, "\u2014"],
    ]);
  });

  test("hashrateLabel scales through the units", () => {
    table("hashrateLabel", ui.ozraHashrateLabel, [
      [0, "0 H/s"],
      [null, "\u2014"],
      [-3, "0 H/s"],
      [999, "999 H/s"],
      [1000, "1.00 kH/s"],
      [12.3e6, "12.3 MH/s"],
      [2.5e18, "2500 PH/s"],
    ]);
  });
});

describe("page plumbing", () => {
  test("parseResponseText keeps plain-text errors as they came", () => {
    assert.deepEqual(ui.ozraParseResponseText(""), {});
    assert.deepEqual(ui.ozraParseResponseText('{"error":"wallet is locked"}'), { error: "wallet is locked" });
    assert.deepEqual(ui.ozraParseResponseText("[1,2]"), [1, 2]);
    assert.deepEqual(ui.ozraParseResponseText("<b>Bad Request</b>"), { error: "<b>Bad Request</b>" });
  });

  test("the fragment picks a screen", () => {
    table("tabFromHash", ui.ozraTabFromHash, [
      ["#/pool", "pool"],
      ["#settings", "settings"],
      ["#nothing", "dashboard"],
      ["", "dashboard"],
      ["#/", "dashboard"],
    ]);
  });

  test("the operator token is read from the fragment's own key only", () => {
    table("tokenFromFragment", ui.ozraTokenFromFragment, [
      ["#operator-token=abc%2Fdef", "abc/def"],
      ["#wallet&operator-token=xyz", "xyz"],
      ["#x-operator-token=xyz", null],
      ["#operator-token=", null],
      ["#operator-token=%E0%A4%A", null],
      ["#pool", null],
    ]);
  });

  test("recovery phrases are normalised and password lengths counted in code points", () => {
    assert.equal(ui.ozraNormalizePhrase("  Abandon   ABILITY\tabout \n"), "abandon ability about");
    assert.equal(ui.ozraCodePointLength("\u{1F600}".repeat(5)), 5);
    assert.equal(ui.ozraCodePointLength("\u00e9".repeat(10)), 10);
  });

  test("randomWordIndices draws distinct ascending positions", () => {
    const draws = [7, 7, 30, 1, 50];
    assert.deepEqual(ui.ozraRandomWordIndices(3, 24, () => draws.shift()), [2, 7, 8]);
    for (let round = 0; round < 50; round += 1) {
      const picked = ui.ozraRandomWordIndices(3, 24, () => Math.floor(Math.random() * 2 ** 32));
      assert.equal(new Set(picked).size, 3);
      assert.ok(picked.every((p) => p >= 1 && p <= 24));
      assert.deepEqual([...picked].sort((a, b) => a - b), picked);
    }
  });

  test("the poll delay backs off to a minute and is 3 s while the start-up dialog waits", () => {
    assert.deepEqual([0, 1, 2, 3, 4].map((f) => ui.ozraPollDelay(f, false)), [5000, 10000, 20000, 40000, 60000]);
    assert.equal(ui.ozraPollDelay(4, true), 3000);
  });
});

describe("Escape", () => {
  // What is open, and the one thing Escape closes (null: nothing).
  const cases = [
    [{ palette: true, transaction: true }, "closePalette"],
    [{ login: true, transaction: true }, null],
    [{ transaction: true, contact: true, update: true }, "closeTransactionModal"],
    [{ contact: true, update: true, transfer: true }, "closeContactEditor"],
    [{ update: true, transfer: true, setup: true }, "closeDesktopUpdateModal"],
    [{ update: true, updateBusy: true, transfer: true }, "closeTransferDialog"],
    [{ transfer: true, setup: true }, "closeTransferDialog"],
    [{ transfer: true, sending: true, setup: true }, "closeSetup"],
    [{ setup: true, block: true, tab: "chain" }, "closeSetup"],
    [{ block: true, tab: "chain" }, "clearSelectedBlock"],
    [{ block: true, tab: "wallet" }, null],
    [{}, null],
  ];
  test("closes the topmost thing that may be closed, first match only", () => {
    for (const [open, expected] of cases) {
      const called = [];
      const page = {
        palette: { open: Boolean(open.palette) },
        showLogin: Boolean(open.login),
        selectedTransaction: open.transaction ? { id: "t" } : null,
        contactModalOpen: Boolean(open.contact),
        desktopUpdateModalOpen: Boolean(open.update),
        desktopUpdateBusy: Boolean(open.updateBusy),
        pendingTransfer: open.transfer ? { amount: 1 } : null,
        transfer: { busy: Boolean(open.sending) },
        showSetup: Boolean(open.setup),
        tab: open.tab || "dashboard",
        selectedBlock: open.block ? { hash: "b" } : null,
      };
      for (const name of ["closePalette", "closeTransactionModal", "closeContactEditor", "closeDesktopUpdateModal",
        "closeTransferDialog", "closeSetup", "clearSelectedBlock"]) {
        page[name] = () => called.push(name);
      }
      ui.ozraFrameMethods.closeModals.call(page);
      assert.deepEqual(called, expected ? [expected] : [], JSON.stringify(open));
    }
  });
});

describe("releases and the pool", () => {
  test("versions compare by number, ignoring a pre-release suffix", () => {
    table("compareVersions", (a, b) => Math.sign(ui.ozraCompareVersions(a, b)), [
      [["0.6.38", "v0.6.38"], 0],
      [["0.6.4", "0.6.38"], -1],
      [["v0.7", "0.6.38"], 1],
      [["0.6.38-rc1", "0.6.38"], 0],
      [["1.0.0.1", "1.0"], 1],
      [["1.x.2", "1.0.2"], 0],
    ]);
    for (const good of ["0.6.38", "1", "0.7.1-rc.2"]) assert.ok(ui.ozraLooksLikeVersion(good), good);
    for (const bad of ["", "v1", "<b>1</b>", "1..2", "1.2.3 ", "javascript:1"]) assert.ok(!ui.ozraLooksLikeVersion(bad), bad);
  });

  test("only an https address on the release host is opened", () => {
    const origin = RELEASE_ORIGIN;
    table("releaseUrl", ui.ozraReleaseUrl, [
      [origin + "/downloads/v1/", origin + "/downloads/v1/"],
      ["https://other.example/x", origin + "/downloads/"],
      ["javascript:alert(1)", origin + "/downloads/"],
      ["//other.example/x", origin + "/downloads/"],
      [undefined, origin + "/downloads/"],
    ]);
  });

  test("pool fees are read as basis points with at most two decimals", () => {
    table("parseFeeBasisPoints", ui.ozraParseFeeBasisPoints, [
      ["2,5", 250],
      [" 2.5 ", 250],
      ["2.50", 250],
      ["2.500", 250],
      ["100", 10000],
      ["0", 0],
      [".5", 50],
      ["0,05", 5],
      ["0.125", null],
      ["", null],
      [".", null],
      ["100.01", null],
      ["1e1", null],
      ["-1", null],
      ["1,000.5", null],
      ["00000000000000000001", 100],
    ]);
    table("poolFeeLabel", ui.ozraPoolFeeLabel, [[250, "2.5%"], [0, "0%"], [10000, "100%"], [5, "0.05%"]]);
  });

  test("share difficulties use k, M, G suffixes", () => {
    table("shareDifficultyLabel", ui.ozraShareDifficultyLabel, [
      [1024, "1.0k"],
      [512, "512"],
      [2500000, "2.5M"],
      [0.5, "0.500"],
      [0, "\u2014"],
      [null, "\u2014"],
      [123456, "123k"],
    ]);
  });
});
