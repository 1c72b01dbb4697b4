// The three asset routes of a real node, read with a plain HTTP client:
// exact headers in order, the policy, the bodies byte for byte (the script as
// the build minified it), the Host guard.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { request } from "node:http";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import vm from "node:vm";
import { BUILD, Node, ROOT } from "./harness.mjs";
import { uiScriptSource } from "./ui_script.mjs";

let node;

before(async () => {
  node = await Node.start();
});

after(async () => {
  await node?.stop();
  node?.remove();
});

function rawGet(path, headers = {}, method = "GET") {
  const { hostname, port } = new URL(node.url);
  return new Promise((done, failed) => {
    const req = request({ hostname, port, path, method, headers }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () => {
        const fields = [];
        for (let i = 0; i < res.rawHeaders.length; i += 2) fields.push([res.rawHeaders[i].toLowerCase(), res.rawHeaders[i + 1]]);
        done({ status: res.statusCode, fields, body: Buffer.concat(chunks) });
      });
    });
    req.on("error", failed);
    req.end();
  });
}

const POLICY_START = "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'unsafe-inline'; connect-src 'self' ";
const POLICY_END = "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
const SCRIPT_FIELDS = [
  ["content-type", "text/javascript; charset=utf-8"],
  ["x-content-type-options", "nosniff"],
  ["cache-control", "no-cache"],
];

// The answer's own header fields, without the framing the server adds.
function ownFields(answer) {
  return answer.fields.filter(([name]) => !["content-length", "connection", "date", "keep-alive"].includes(name));
}

function releaseOrigin(policy) {
  assert.ok(policy.startsWith(POLICY_START) && policy.endsWith(POLICY_END), policy);
  return policy.slice(POLICY_START.length, policy.length - POLICY_END.length);
}

describe("asset routes", () => {
  test("each route answers its body with exactly its headers, whatever the query", async () => {
    const page = readFileSync(join(ROOT, "node/assets/node.html"));
    const alpine = readFileSync(join(ROOT, "node_modules/alpinejs/dist/cdn.min.js"));
    const first = await rawGet("/");
    const policy = first.fields.find(([name]) => name === "content-security-policy")[1];
    const origin = releaseOrigin(policy);
    assert.match(origin, /^https:\/\/[a-z0-9.-]+(:\d+)?$/);
    // The build keeps the script it embedded beside its generated sources.
    const script = readFileSync(join(BUILD, "node/generated/ozra_web_assets/ozra-ui.js"));
    const readable = uiScriptSource(origin);
    assert.ok(script.includes(origin) && !script.includes("@OZRA_RELEASE_ORIGIN@"));
    assert.ok(!script.includes("// ===== Start =====") && script.length < Buffer.byteLength(readable) * 0.8, "the served script is minified");
    const pageFields = [
      ["content-type", "text/html; charset=utf-8"],
      ["content-security-policy", policy],
      ["referrer-policy", "no-referrer"],
      ["x-content-type-options", "nosniff"],
    ];
    for (const [path, fields, body] of [
      ["/", pageFields, page],
      ["/?x=1", pageFields, page],
      ["/assets/ozra-ui.js", SCRIPT_FIELDS, script],
      ["/assets/ozra-ui.js?v=0.6.38", SCRIPT_FIELDS, script],
      ["/assets/alpine.min.js", SCRIPT_FIELDS, alpine],
    ]) {
      const answer = await rawGet(path);
      assert.equal(answer.status, 200, path);
      assert.deepEqual(ownFields(answer), fields, path);
      assert.ok(answer.body.equals(body), path + " body");
      assert.ok(!answer.fields.some(([name]) => ["etag", "last-modified", "content-encoding"].includes(name)), path);
    }
  });

  test("the policy is one line of seven directives and names the script's release host", async () => {
    const answer = await rawGet("/");
    const policy = answer.fields.find(([name]) => name === "content-security-policy")[1];
    assert.equal(policy.split("; ").length, 7);
    assert.ok(!/[\r\n]/.test(policy));
    const origin = releaseOrigin(policy);
    const script = (await rawGet("/assets/ozra-ui.js")).body.toString("utf8");
    const context = { module: { exports: {} } };
    vm.runInNewContext(script, context);
    const metadata = new URL(context.module.exports.OZRA_RELEASE_METADATA_URL);
    assert.equal(metadata.origin, origin);
    assert.equal(metadata.pathname, "/downloads/latest.json");
    assert.equal(context.module.exports.OZRA_DESKTOP_BRIDGE, "ozraDesktop");
  });

  test("a Host the guard refuses gets no page", async () => {
    for (const [path, host] of [
      ["/", "evil.example"],
      ["/", "evil.example:" + new URL(node.url).port],
      ["/assets/ozra-ui.js", "192.168.1.20"],
      ["/assets/alpine.min.js", "localhost.evil.example"],
    ]) {
      const answer = await rawGet(path, { host });
      assert.equal(answer.status, 403, path + " " + host);
      assert.equal(answer.body.length, 0);
    }
    for (const host of ["localhost", "127.0.0.1:" + new URL(node.url).port]) {
      assert.equal((await rawGet("/", { host })).status, 200, host);
    }
  });

  test("the page holds no inline script and loads its two scripts in order", () => {
    const page = readFileSync(join(ROOT, "node/assets/node.html"), "utf8");
    const scripts = [...page.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.deepEqual(scripts.map((match) => match[1].trim()), ['src="/assets/ozra-ui.js"', 'defer src="/assets/alpine.min.js"']);
    assert.ok(scripts.every((match) => match[2] === ""));
    assert.ok(!/x-html|innerHTML|\son[a-z]+=/i.test(page));
    assert.ok(!/x-html|innerHTML|outerHTML|insertAdjacentHTML|document\.write/.test(uiScriptSource()));
  });
});
