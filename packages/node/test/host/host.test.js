// The package in the Node.js of a system that cannot run the programs (Linux), where apps are
// often packaged: path rules, clear errors, and the real programs started through Wine.
'use strict';

const assert = require('node:assert/strict');
const child_process = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const { client, packageDir, idleKey, WINE_PROCESS_MS } = require('../support/env');
const { foreground, watchKey, helperPath, asarUnpackedPath } = client;

test('CommonJS, ESM and the declarations export the same names', async () => {
  const cjs = Object.keys(client).sort();
  const esm = Object.keys(await import(path.join(packageDir, 'index.mjs'))).filter((k) => k !== 'default').sort();
  const declared = [...fs.readFileSync(path.join(packageDir, 'index.d.ts'), 'utf8').matchAll(/^export declare (?:function|class) (\w+)/gm)]
    .map((m) => m[1]).sort();
  assert.deepEqual(esm, cjs);
  assert.deepEqual(declared, cjs);
});

test('app.asar segments become app.asar.unpacked, and nothing else changes', () => {
  const cases = [
    ['C:\\Program Files\\App\\resources\\app.asar\\node_modules\\p\\bin', 'C:\\Program Files\\App\\resources\\app.asar.unpacked\\node_modules\\p\\bin'],
    ['/opt/App/resources/app.asar/node_modules/p/bin', '/opt/App/resources/app.asar.unpacked/node_modules/p/bin'],
    ['C:/App/resources/app.asar/x', 'C:/App/resources/app.asar.unpacked/x'],
    ['C:\\App\\resources\\app.asar', 'C:\\App\\resources\\app.asar.unpacked'],
    ['\\\\server\\share\\app.asar\\bin', '\\\\server\\share\\app.asar.unpacked\\bin'],
    ['C:\\App\\resources\\app.asar.unpacked\\bin', 'C:\\App\\resources\\app.asar.unpacked\\bin'],
    ['C:\\App\\myapp.asar\\bin', 'C:\\App\\myapp.asar\\bin'],
    ['C:\\App\\app.asarx\\bin', 'C:\\App\\app.asarx\\bin'],
    ['/home/u/app/node_modules/p/bin', '/home/u/app/node_modules/p/bin'],
  ];
  for (const [from, to] of cases) assert.equal(asarUnpackedPath(from), to, from);
});

test('helperPath: the package\'s own bin, a build for the architecture when there is one, else x64', () => {
  assert.equal(helperPath('zol_ptt_hook'), path.join(packageDir, 'bin', 'zol_ptt_hook.exe'));
  assert.ok(fs.existsSync(helperPath('tarvel_foreground')));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'helpers-'));
  fs.mkdirSync(path.join(dir, 'arm64'));
  fs.writeFileSync(path.join(dir, 'arm64', 'zol_ptt_hook.exe'), '');
  assert.equal(helperPath('zol_ptt_hook', { dir, arch: 'arm64' }), path.join(dir, 'arm64', 'zol_ptt_hook.exe'));
  assert.equal(helperPath('tarvel_foreground', { dir, arch: 'arm64' }), path.join(dir, 'tarvel_foreground.exe'));
  assert.equal(helperPath('zol_ptt_hook', { dir, arch: 'x64' }), path.join(dir, 'zol_ptt_hook.exe'));
  assert.equal(helperPath('zol_ptt_hook', { dir: '/r/app.asar/node_modules/p/bin' }), '/r/app.asar.unpacked/node_modules/p/bin/zol_ptt_hook.exe');
  assert.throws(() => helperPath('other'), TypeError);
  fs.rmSync(dir, { recursive: true });
});

test('without Windows, each call fails with a clear error and nothing is thrown', async () => {
  await assert.rejects(foreground(), (e) => e.code === 'ERR_HELPER_PLATFORM' && /runs only on Windows/.test(e.message));
  const w = watchKey(idleKey, { restart: true });
  const info = await new Promise((resolve) => w.on('exit', resolve));
  assert.equal(info.error.code, 'ERR_HELPER_PLATFORM');
  assert.equal(info.error.program, 'zol_ptt_hook');
});

// Through Wine, whose launcher may write its own lines on standard error (here always one, as a
// Wine without wine32 does): status 2 is told by the program's own diagnostic line.
const wine = { launcher: ['sh', '-c', 'echo "it looks like wine32 is missing, you should install it." >&2; exec wine "$@"', 'wine'] };
// The probe's run through Wine is bounded by a Wine program's start, not by the client's default.
const withoutUser32 = { ...wine, env: { ...process.env, WINEDLLOVERRIDES: 'user32=' }, timeoutMs: WINE_PROCESS_MS };

test('status 2 through a launcher that writes on standard error', async (t) => {
  await t.test('probe: an abnormal end carries the program\'s diagnostic only', async () => {
    await assert.rejects(foreground(withoutUser32), (e) => {
      assert.equal(e.code, 'ERR_HELPER_ABNORMAL');
      assert.equal(e.status, 2);
      assert.match(e.diagnostic, /^tarvel_foreground: cannot load user32\.dll/);
      assert.match(e.stderr, /wine32 is missing/);
      assert.doesNotMatch(e.message, /wine32/);
      return true;
    });
  });
  await t.test('watcher: an abnormal end is told from a missing argument', async () => {
    const abnormal = watchKey(idleKey, withoutUser32);
    const missing = watchKey(undefined, { ...wine, skipValidation: true });
    const [a, m] = await Promise.all([abnormal, missing].map((w) => new Promise((resolve) => w.on('exit', resolve))));
    assert.equal(a.error.code, 'ERR_HELPER_ABNORMAL');
    assert.match(a.error.diagnostic, /^zol_ptt_hook: cannot load user32\.dll/);
    assert.equal(m.error.code, 'ERR_HELPER_NO_ARGUMENT');
    assert.equal(m.error.diagnostic, '');
    assert.equal(m.status, 2);
  });
});

// A launcher that ignores SIGTERM, as a shell with a trap does: the call still settles at its
// timeout, and the launcher gets SIGKILL after killGraceMs.
test('probe: a launcher that ignores SIGTERM is killed after killGraceMs, and the call settles at its timeout', async () => {
  const real = child_process.spawn;
  const children = [];
  child_process.spawn = (...args) => {
    const child = real(...args);
    children.push(child);
    return child;
  };
  const order = [];
  try {
    // Ends by itself after about 10 s, so that a client that never kills it leaves nothing behind.
    const launcher = ['bash', '-c', 'trap "" TERM; for ((i = 0; i < 100; i++)); do sleep 0.1; done', 'launcher'];
    const call = foreground({ exe: 'unused.exe', launcher, timeoutMs: 300, killGraceMs: 200 }).then(
      () => order.push('resolved'),
      (e) => order.push(`rejected ${e.code}`));
    assert.equal(children.length, 1);
    const ended = new Promise((resolve) => children[0].on('exit', (code, signal) => resolve(signal)))
      .then((signal) => order.push(`launcher ended by ${signal}`));
    await Promise.all([call, ended]);
    assert.deepEqual(order, ['rejected ERR_HELPER_TIMEOUT', 'launcher ended by SIGKILL']);
  } finally {
    child_process.spawn = real;
  }
});
