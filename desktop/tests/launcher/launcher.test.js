'use strict';
// The launcher page's polling under a fake clock: one call at a time, the
// next 300 ms after each null answer, whole seconds counted from the start,
// the hand-over address, and the failure shown as text with polling over.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');

const { startLauncher, afterFirstFrame, OZRA_PORT_TAKEN_HINT } = require(path.join(__dirname, '..', '..', 'launcher', 'launcher.js'));

// A pill with a class list and a text element; textContent is plain text.
function fakePage() {
  const classes = new Set(['pill']);
  return {
    pill: { classList: { add: (name) => classes.add(name), has: (name) => classes.has(name) } },
    text: { textContent: 'Waiting for http://127.0.0.1:8080' },
    hint: { textContent: '', hidden: true },
    classes,
  };
}

// The desktop command, answered by the test: each call waits for a settle().
function fakeDesktop() {
  const calls = [];
  return {
    calls,
    invoke(command, args) {
      let settle;
      const answer = new Promise((resolve, reject) => { settle = { resolve, reject }; });
      calls.push({ command, args, settle, outstanding: true });
      return answer;
    },
    outstanding() { return calls.filter((call) => call.outstanding).length; },
    async answer(value) {
      const call = calls.find((c) => c.outstanding);
      call.outstanding = false;
      call.settle.resolve(value);
      await flush();
    },
    async fail(error) {
      const call = calls.find((c) => c.outstanding);
      call.outstanding = false;
      call.settle.reject(error);
      await flush();
    },
  };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

function launch(t, page, desktop, replaced) {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 1_000_000 });
  startLauncher({
    invoke: (command, args) => desktop.invoke(command, args),
    pill: page.pill,
    text: page.text,
    hint: page.hint,
    replaceLocation: (url) => replaced.push(url),
    now: () => Date.now(),
    later: (fn, ms) => setTimeout(fn, ms),
  });
}

test('asks again 300 ms after each null answer, never two at once, counting whole seconds', async (t) => {
  const page = fakePage();
  const desktop = fakeDesktop();
  const replaced = [];
  launch(t, page, desktop, replaced);
  assert.strictEqual(desktop.calls.length, 1);
  assert.strictEqual(desktop.calls[0].command, 'desktop_operator_token');
  assert.strictEqual(desktop.calls[0].args, undefined);
  assert.strictEqual(page.text.textContent, 'Waiting for http://127.0.0.1:8080');

  // A slow answer: nothing more is asked while it is outstanding.
  t.mock.timers.tick(5000);
  assert.strictEqual(desktop.calls.length, 1);
  await desktop.answer(null);
  assert.strictEqual(page.text.textContent, 'Waiting for http://127.0.0.1:8080/ (5 s)');

  t.mock.timers.tick(299);
  assert.strictEqual(desktop.calls.length, 1);
  t.mock.timers.tick(1);
  assert.strictEqual(desktop.calls.length, 2);
  assert.strictEqual(desktop.outstanding(), 1);
  await desktop.answer(null);
  assert.strictEqual(page.text.textContent, 'Waiting for http://127.0.0.1:8080/ (5 s)');
  t.mock.timers.tick(300);
  t.mock.timers.tick(399);
  await desktop.answer(null);
  // 5,000 + 300 + 699 ms after the start: still 5 whole seconds; one more tick makes 6.
  assert.strictEqual(page.text.textContent, 'Waiting for http://127.0.0.1:8080/ (5 s)');
  t.mock.timers.tick(300);
  t.mock.timers.tick(1);
  await desktop.answer(null);
  assert.strictEqual(page.text.textContent, 'Waiting for http://127.0.0.1:8080/ (6 s)');
  assert.deepStrictEqual(replaced, []);
});

test('the first null answer shows 0 s and a token replaces the location with it in the fragment', async (t) => {
  const page = fakePage();
  const desktop = fakeDesktop();
  const replaced = [];
  launch(t, page, desktop, replaced);
  await desktop.answer(null);
  assert.strictEqual(page.text.textContent, 'Waiting for http://127.0.0.1:8080/ (0 s)');
  t.mock.timers.tick(300);
  const token = 'ab'.repeat(32);
  await desktop.answer(token);
  assert.deepStrictEqual(replaced, ['http://127.0.0.1:8080/#operator-token=' + token]);
  t.mock.timers.tick(10_000);
  assert.strictEqual(desktop.calls.length, 2, 'no call after the hand-over');
});

test('a token with URI-special characters is percent-encoded', async (t) => {
  const replaced = [];
  const desktop = fakeDesktop();
  launch(t, fakePage(), desktop, replaced);
  await desktop.answer('a b&c#d/é');
  assert.deepStrictEqual(replaced, ['http://127.0.0.1:8080/#operator-token=a%20b%26c%23d%2F%C3%A9']);
});

test('a failure is shown as text with the error class and ends the polling for good', async (t) => {
  const taken = 'binding P2P listener on 127.0.0.1:9444: Address already in use (os error 98)';
  const cases = [
    { error: 'the node process stopped', shown: 'the node process stopped', hint: false },
    { error: new Error('<b>bold</b> & x'), shown: '<b>bold</b> & x', hint: false },
    // A port held by another program: the system's words, then what to do.
    { error: taken, shown: taken, hint: true },
    { error: 'binding operator HTTP listener on 127.0.0.1:8080: (os error 98)', shown: 'binding operator HTTP listener on 127.0.0.1:8080: (os error 98)', hint: true },
    { error: 'binding P2P listener on 127.0.0.1:9444: Permission denied (os error 13)', shown: 'binding P2P listener on 127.0.0.1:9444: Permission denied (os error 13)', hint: false },
  ];
  for (const { error, shown, hint } of cases) {
    const page = fakePage();
    const desktop = fakeDesktop();
    launch(t, page, desktop, []);
    await desktop.fail(error);
    assert.strictEqual(page.text.textContent, 'Could not start the local node: ' + shown);
    assert.ok(page.classes.has('error'));
    assert.strictEqual(page.hint.hidden, !hint, shown);
    assert.strictEqual(page.hint.textContent, hint ? OZRA_PORT_TAKEN_HINT : '');
    if (hint) assert.match(page.hint.textContent, /ozra-sidecar service may be running.*systemctl stop ozra-sidecar.*\/etc\/ozra\/ozra-sidecar\.conf/);
    t.mock.timers.tick(60_000);
    assert.strictEqual(desktop.calls.length, 1);
    t.mock.timers.reset();
  }
});

test('the first question waits until a frame of the launcher was painted, unless the page is hidden', () => {
  const cases = [
    // (visibility, frames run before the start is expected, started after them)
    { visibility: 'visible', frames: 0, started: false },
    { visibility: 'visible', frames: 1, started: false },
    { visibility: 'visible', frames: 2, started: true },
    { visibility: 'hidden', frames: 0, started: true },
  ];
  for (const { visibility, frames, started } of cases) {
    const queued = [];
    let starts = 0;
    afterFirstFrame({ visibilityState: visibility }, (fn) => queued.push(fn), () => { starts += 1; });
    // Each frame runs the callbacks that were queued before it began.
    for (let frame = 0; frame < frames; frame += 1) queued.splice(0).forEach((fn) => fn());
    assert.strictEqual(starts, started ? 1 : 0, `${visibility} after ${frames} frames`);
  }
});
