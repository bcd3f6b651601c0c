// How calls share probe runs, against a stand-in probe of known length and answer: each call's own
// timeout and signal, runs shared only by calls that would start them alike, one abort listener
// per signal and run. In the Windows node.exe and in Linux Node alike.
'use strict';

const assert = require('node:assert/strict');
const child_process = require('node:child_process');
const { getEventListeners } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const { client, until } = require('./support/env');
const { foreground } = client;

const exe = path.join(__dirname, 'support', 'fake_probe.js');
// A probe that answers after ms, or (by default) one that has not answered by the end of the test.
function probe({ ms = 60000, answer, timeoutMs = 60000, ...rest } = {}) {
  const env = { ...process.env, FAKE_PROBE_MS: String(ms) };
  if (answer !== undefined) env.FAKE_PROBE_ANSWER = answer;
  return { exe, launcher: [process.execPath], env, timeoutMs, ...rest };
}

// Every run the client starts, with a promise of how it ended.
function recordRuns() {
  const real = child_process.spawn;
  const runs = [];
  child_process.spawn = (...args) => {
    const child = real(...args);
    const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    runs.push({ child, ended });
    return child;
  };
  return { runs, restore: () => (child_process.spawn = real) };
}

// Records in `order` when a call settles: its label with the answer or the error's code or name.
function settle(order, label, call) {
  return call.then(
    (answer) => (order.push(`${label} ${answer}`), answer),
    (e) => (order.push(`${label} ${e.code === 'ABORT_ERR' ? e.name : e.code}`), e));
}

test('probe: each call keeps its own timeoutMs and signal', async (t) => {
  await t.test('a short timeout that joins a long-timeout run rejects at its own time; the run goes on for the other', async () => {
    const rec = recordRuns();
    const order = [];
    try {
      const first = settle(order, 'first', foreground(probe({ ms: 1500 })));
      const long = settle(order, 'long', foreground(probe({ ms: 1500 })));
      const short = settle(order, 'short', foreground(probe({ ms: 1500, timeoutMs: 200 })));
      await Promise.all([first, long, short]);
      assert.deepEqual(order, ['short ERR_HELPER_TIMEOUT', 'first probe.exe', 'long probe.exe']);
      assert.match((await short).message, /within 200 ms/);
      assert.equal(rec.runs.length, 2);
      assert.deepEqual(await rec.runs[1].ended, { code: 0, signal: null }, 'the shared run ended by itself');
    } finally {
      rec.restore();
    }
  });

  await t.test('a run is terminated at the longest timeout among its calls, not before', async () => {
    const rec = recordRuns();
    const order = [];
    try {
      const blocker = foreground(probe({ ms: 0, answer: 'blocker.exe' }));
      const a = settle(order, 'a', foreground(probe({ timeoutMs: 300 })));
      const b = settle(order, 'b', foreground(probe({ timeoutMs: 4000 })));
      await blocker;
      await until('the shared run', () => rec.runs.length === 2);
      rec.runs[1].ended.then(({ code }) => order.push(`run ended ${code === 0 ? 'by itself' : 'terminated'}`));
      await Promise.all([a, b, rec.runs[1].ended]);
      assert.deepEqual(order, ['a ERR_HELPER_TIMEOUT', 'b ERR_HELPER_TIMEOUT', 'run ended terminated']);
    } finally {
      rec.restore();
    }
  });

  await t.test('an abort while the shared run goes on rejects that call alone', async () => {
    const rec = recordRuns();
    const order = [];
    try {
      const blocker = foreground(probe({ ms: 0, answer: 'blocker.exe' }));
      const controller = new AbortController();
      const a = settle(order, 'a', foreground(probe({ ms: 1500, signal: controller.signal })));
      const b = settle(order, 'b', foreground(probe({ ms: 1500 })));
      await blocker;
      await until('the shared run', () => rec.runs.length === 2);
      controller.abort();
      await Promise.all([a, b]);
      assert.deepEqual(order, ['a AbortError', 'b probe.exe']);
      assert.deepEqual(await rec.runs[1].ended, { code: 0, signal: null });
    } finally {
      rec.restore();
    }
  });
});

test('probe: calls share a run only when its launcher, env and cwd are the same', async () => {
  const dirs = ['one', 'two'].map((name) => path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'probe-')), name));
  for (const d of dirs) fs.mkdirSync(d);
  const base = probe({ ms: 300 });
  const reversed = Object.fromEntries(Object.entries(base.env).reverse());
  const cases = [
    { name: 'env differing in one value', a: probe({ ms: 0, answer: 'a.exe' }), b: probe({ ms: 0, answer: 'b.exe' }), shared: false, answers: ['a.exe', 'b.exe'] },
    { name: 'env with the same entries in another order', a: base, b: { ...base, env: reversed }, shared: true, answers: ['probe.exe', 'probe.exe'] },
    { name: 'env with an undefined entry and without it', a: base, b: { ...base, env: { ...base.env, UNSET_HERE: undefined } }, shared: true, answers: ['probe.exe', 'probe.exe'] },
    { name: 'env given and env left out', a: probe({ ms: 0, answer: 'a.exe' }), b: { exe, launcher: [process.execPath] }, shared: false, answers: ['a.exe', 'probe.exe'] },
    { name: 'cwd', a: probe({ ms: 0, answer: '<cwd>', cwd: dirs[0] }), b: probe({ ms: 0, answer: '<cwd>', cwd: dirs[1] }), shared: false, answers: ['one', 'two'] },
    { name: 'launcher', a: base, b: { ...base, launcher: [process.execPath, '--'] }, shared: false, answers: ['probe.exe', 'probe.exe'] },
  ];
  try {
    for (const c of cases) {
      const rec = recordRuns();
      try {
        const blocker = foreground(probe({ ms: 300, answer: 'blocker.exe' }));
        const answers = await Promise.all([foreground(c.a), foreground(c.b)]);
        await blocker;
        assert.deepEqual(answers, c.answers, c.name);
        assert.equal(rec.runs.length, c.shared ? 2 : 3, `${c.name}: ${c.shared ? 'one shared run' : 'a run each'}`);
      } finally {
        rec.restore();
      }
    }
  } finally {
    fs.rmSync(path.dirname(dirs[0]), { recursive: true });
  }
});

test('probe: 40 calls with one AbortSignal that join a queued run add one abort listener, and leave none', async (t) => {
  const warnings = [];
  const onWarning = (w) => warnings.push(w.name);
  process.on('warning', onWarning);
  try {
    for (const abort of [false, true]) {
      await t.test(`one listener for 40 calls settled by the ${abort ? 'abort' : 'answer'}`, async () => {
        const controller = new AbortController();
        const blocker = foreground(probe({ ms: 300, answer: 'blocker.exe' }));
        const calls = Array.from({ length: 40 }, () => foreground(probe({ ms: 0, signal: controller.signal })));
        assert.equal(getEventListeners(controller.signal, 'abort').length, 1);
        if (abort) controller.abort();
        const results = await Promise.allSettled(calls);
        assert.equal(await blocker, 'blocker.exe');
        assert.deepEqual(new Set(results.map((r) => r.value ?? r.reason.name)), new Set([abort ? 'AbortError' : 'probe.exe']));
        // A warning is emitted on the next tick.
        await new Promise((resolve) => setImmediate(resolve));
        assert.equal(getEventListeners(controller.signal, 'abort').length, 0);
        assert.deepEqual(warnings.filter((name) => name === 'MaxListenersExceededWarning'), []);
      });
    }
  } finally {
    process.off('warning', onWarning);
  }
});
