// The client against the real programs of the installed package, in a Windows node.exe.
'use strict';

const assert = require('node:assert/strict');
const child_process = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const { client, idleKey, pressKeyExe, WINE_PROCESS_MS, KEY_EVENT_MS, sleep, press, isRunning, record, until } = require('./support/env');
const { foreground, watchKey, HelperError } = client;

// Standard error carries a line from "the launcher" before the program's own output.
const noisy = { launcher: [process.execPath, path.join(__dirname, 'support', 'noisy_launcher.js')] };

// Counts the programs the client starts, by wrapping the spawn it calls (in Deno, Deno.Command).
function countSpawns() {
  const started = [];
  if (typeof Deno === 'object') {
    const Command = Deno.Command;
    Deno.Command = class extends Command {
      constructor(file, options) {
        started.push(options?.args?.length ? options.args : file);
        super(file, options);
      }
    };
    return { started, restore: () => (Deno.Command = Command) };
  }
  const real = child_process.spawn;
  child_process.spawn = (...args) => {
    started.push(args[1]?.length ? args[1] : args[0]);
    return real(...args);
  };
  return { started, restore: () => (child_process.spawn = real) };
}

// What a watcher that ends while the key is down promises, however the key went meanwhile: its
// events alternate from a down, the last is the up not from the key, and no error came.
function assertEndsWithFinalUp(events) {
  const want = events.map((_, i) => (i % 2 === 0 ? 'down' : i === events.length - 1 ? 'up (not from the key)' : 'up'));
  assert.ok(events.length >= 2 && events.length % 2 === 0, `events ${JSON.stringify(events)} do not end with an up`);
  assert.deepEqual(events, want);
}

// A watcher's first poll comes once it has started: a press before that is seen as a key already
// down, which the case below is not about.
const WATCHER_STARTED_MS = 300;
// Waits in which something must not happen: each is many times the period of what would do it.
const QUIET_MS = 1000;  // over 150 of the watcher's 6 ms polls

test('probe: 50 concurrent calls share two runs, and each run answers every call made before it began', async () => {
  const spawns = countSpawns();
  try {
    const first = foreground();
    const rest = Array.from({ length: 49 }, () => foreground());
    const answers = await Promise.all([first, ...rest]);
    assert.equal(spawns.started.length, 2, 'the first call starts a run; the 49 made while it runs share the next');
    for (const a of answers) assert.match(a, /^[^A-Z\\/\r\n]*$/);
    assert.equal(new Set(answers.slice(1)).size, 1, 'calls sharing a run get the same answer');
    // Once nothing runs, a call starts a run of its own at once.
    await foreground();
    assert.equal(spawns.started.length, 3);
  } finally {
    spawns.restore();
  }
});

test('probe: an AbortSignal rejects the call; aborted before the call, nothing starts', async () => {
  const spawns = countSpawns();
  try {
    await assert.rejects(foreground({ signal: AbortSignal.abort('no longer needed') }), (e) => {
      assert.equal(e.name, 'AbortError');
      assert.equal(e.cause, 'no longer needed');
      return true;
    });
    assert.equal(spawns.started.length, 0);
    const controller = new AbortController();
    const alone = foreground({ signal: controller.signal });
    const shared = foreground();
    const waiting = foreground({ signal: controller.signal });
    controller.abort();
    await assert.rejects(alone, { name: 'AbortError' });
    await assert.rejects(waiting, { name: 'AbortError' });
    // The run the other call still waits for goes on.
    assert.equal(typeof (await shared), 'string');
  } finally {
    spawns.restore();
  }
});

test('probe: a program that cannot be started rejects with ERR_HELPER_START and names it', async () => {
  const exe = path.join(__dirname, 'no_such_dir', 'tarvel_foreground.exe');
  await assert.rejects(foreground({ exe }), (e) => {
    assert.ok(e instanceof HelperError);
    assert.equal(e.code, 'ERR_HELPER_START');
    assert.ok(e.message.includes(exe));
    assert.equal(e.cause.code, 'ENOENT');
    return true;
  });
});

test('probe: a run that does not end within timeoutMs is terminated and rejects', async () => {
  const hang = { exe: path.join(__dirname, 'support', 'fake_watcher.js'), launcher: [process.execPath], timeoutMs: 500 };
  await assert.rejects(foreground(hang), (e) => e.code === 'ERR_HELPER_TIMEOUT' && /within 500 ms/.test(e.message));
});

// press_key.exe console <ms> stands in for the probe: the client starts it as it would the probe,
// as its launcher's program, and it answers with the console it was given after ms.
const standIn = (ms) => [pressKeyExe, 'console', String(ms)];

test('probe: started with no console, so with no console host and no window', async () => {
  assert.equal(await foreground({ launcher: standIn(0) }), 'console=0 window=0');
});

// Started outside the job, the probe is not ended with a parent that dies: it runs to its own end,
// and its write then fails, as the parent's end of the pipe has gone. Each parent ends itself by
// TerminateProcess right after the probe's start.
test('probe: a parent that dies during a probe leaves nothing past the probe\'s own run', async (t) => {
  const HOLD_MS = 8000;  // the stand-in's run: long enough to be seen running after its parent's end
  const cases = [
    ['dying parent: the probe ends by itself', [], 0],
    ['dying parent: a probe that runs on ends with its own run, not before', standIn(HOLD_MS), HOLD_MS],
  ];
  for (const [name, launcher, holdMs] of cases) {
    await t.test(name, async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'probe-parent-'));
      const file = path.join(dir, 'pid');
      const parent = child_process.spawn(process.execPath, [path.join(__dirname, 'support', 'die_during_probe.js'), file, ...launcher], {
        stdio: 'ignore',
        env: process.env,
        windowsHide: true,
      });
      let pid;
      try {
        await until(`parent ${parent.pid} to be gone`, () => !isRunning(parent.pid), 2 * WINE_PROCESS_MS);
        assert.ok(fs.existsSync(file), 'the parent wrote the pid of its probe before its end');
        pid = Number(fs.readFileSync(file, 'utf8'));
        assert.ok(pid > 0, `the parent said: ${fs.readFileSync(file, 'utf8')}`);
        if (holdMs > 0) assert.ok(isRunning(pid), `probe ${pid} runs on after its parent's end`);
        await until(`probe ${pid} to be gone`, () => !isRunning(pid), holdMs + WINE_PROCESS_MS);
      } finally {
        for (const p of [parent.pid, pid]) if (p && isRunning(p)) process.kill(p);
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
  }
});

test('watcher: a press and a release become down and up, from the key', async () => {
  const w = watchKey(idleKey);
  const { events } = record(w);
  let pid;
  try {
    await until('a running watcher', () => w.pid !== undefined);
    pid = w.pid;
    await sleep(WATCHER_STARTED_MS);
    await press(idleKey, 'down');
    await until('down', () => w.isDown, KEY_EVENT_MS);
    await press(idleKey, 'up');
    await until('up', () => events.length >= 2, KEY_EVENT_MS);
  } finally {
    await press(idleKey, 'up');
    await w.stop();
  }
  assert.deepEqual(events, ['down', 'up']);
  assert.equal(isRunning(pid), false);
});

test('watcher: killed by someone else while the key is down, with no error listener', async () => {
  let uncaught = null;
  const onUncaught = (e) => (uncaught = e);
  process.on('uncaughtException', onUncaught);
  const w = watchKey(idleKey);
  const { events, exited } = record(w, { errors: false });
  try {
    await press(idleKey, 'down');
    await until('down', () => w.isDown, WINE_PROCESS_MS + KEY_EVENT_MS);
    const pid = w.pid;
    process.kill(pid);  // TerminateProcess, as antivirus software would
    const info = await exited;
    assertEndsWithFinalUp(events);
    assert.equal(w.isDown, false);
    assert.equal(info.error.code, 'ERR_HELPER_ENDED');
    assert.equal(info.status, 1);
    assert.equal(isRunning(pid), false);
    // An uncaught exception would come on a later turn of the loop.
    await sleep(QUIET_MS);
    assert.equal(uncaught, null);
  } finally {
    await press(idleKey, 'up');
    process.off('uncaughtException', onUncaught);
    await w.stop();
  }
});

test('watcher: stop() while the key is down ends with a final up and no error', async () => {
  const w = watchKey(idleKey);
  const { events } = record(w);
  let info;
  try {
    await press(idleKey, 'down');
    await until('down', () => w.isDown, WINE_PROCESS_MS + KEY_EVENT_MS);
    info = await w.stop();  // the key still down
  } finally {
    await press(idleKey, 'up');
    await w.stop();
  }
  assertEndsWithFinalUp(events);
  assert.equal(info.error, null);
  assert.deepEqual(await w.stop(), info, 'a second stop() gives the same exit');
});

test('watcher: failures end it with exit and the error, never an uncaught exception', async (t) => {
  const cases = [
    { name: 'a program that cannot be started', vk: idleKey, options: { exe: path.join(__dirname, 'nowhere', 'zol_ptt_hook.exe') }, code: 'ERR_HELPER_START', status: null },
    { name: 'a key code the client refuses', vk: 256, options: {}, code: 'ERR_HELPER_BAD_KEY', status: null, starts: 0 },
    { name: 'a key code that is not a number', vk: '65', options: {}, code: 'ERR_HELPER_BAD_KEY', status: null, starts: 0 },
    { name: 'the program refusing its argument 0x41', vk: '0x41', options: { skipValidation: true }, code: 'ERR_HELPER_BAD_KEY', status: 3 },
    { name: 'the program refusing its argument 256', vk: 256, options: { skipValidation: true }, code: 'ERR_HELPER_BAD_KEY', status: 3 },
    { name: 'the program refusing its argument 0', vk: 0, options: { skipValidation: true }, code: 'ERR_HELPER_BAD_KEY', status: 3 },
    { name: 'no argument, with a foreign line on standard error', vk: undefined, options: { skipValidation: true, ...noisy }, code: 'ERR_HELPER_NO_ARGUMENT', status: 2 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const spawns = countSpawns();
      let w;
      try {
        w = watchKey(c.vk, { restart: { initialDelayMs: 10 }, ...c.options });
      } finally {
        spawns.restore();
      }
      const events = [];
      w.on('restart', () => events.push('restart'));
      const info = await new Promise((resolve) => w.on('exit', resolve));
      assert.equal(info.error.code, c.code);
      assert.equal(info.status, c.status);
      if (c.starts === 0) assert.equal(spawns.started.length, 0);
      assert.deepEqual(events, [], 'a refused start is not restarted');
      await w.stop();
    });
  }
});

test('watcher: closing its standard output does not end it; only stop() does', async () => {
  const w = watchKey(idleKey);
  const { events } = record(w);
  await until('a running watcher', () => w.pid !== undefined);
  const pid = w.pid;
  try {
    await sleep(WATCHER_STARTED_MS);
    w._child.stdout.destroy();
    await sleep(QUIET_MS);
    assert.equal(w.exited, false);
    assert.ok(isRunning(pid));
  } finally {
    await w.stop();
  }
  assert.equal(isRunning(pid), false);
  assert.deepEqual(events, []);
});

// The real watcher writes each line in one piece; a stand-in splits them across reads.
test('watcher: lines become down/up events as they arrive, split lines included', async () => {
  const fake = path.join(__dirname, 'support', 'fake_watcher.js');
  const w = watchKey(idleKey, { exe: fake, launcher: [process.execPath] });
  const { events } = record(w);
  try {
    await until('three events', () => events.length >= 3, WINE_PROCESS_MS);
  } finally {
    await w.stop();
  }
  assert.deepEqual(events, ['down', 'up', 'down', 'up (not from the key)']);
});

test('watcher: restarts after each unexpected end, waiting longer each time, and never after stop()', async () => {
  const w = watchKey(idleKey, { restart: { initialDelayMs: 50, maxDelayMs: 100 } });
  const { events } = record(w);
  const pids = [];
  try {
    for (let i = 0; i < 3; i++) {
      await until('a running watcher', () => w.pid !== undefined);
      pids.push(w.pid);
      process.kill(w.pid);
      await until('the restart', () => events.filter((e) => e.startsWith('restart')).length === i + 1);
    }
    await until('a running watcher', () => w.pid !== undefined);
  } finally {
    await w.stop();
  }
  assert.deepEqual(events, [
    'error ERR_HELPER_ENDED', 'restart 1 after 50 ms',
    'error ERR_HELPER_ENDED', 'restart 2 after 100 ms',
    'error ERR_HELPER_ENDED', 'restart 3 after 100 ms',
  ]);
  assert.equal(new Set(pids).size, 3);
  // Three times the longest restart delay: a restart after stop() would have come by then.
  await sleep(3 * 100);
  assert.equal(w.pid, undefined);
  assert.equal(events.length, 6);
});

test('watcher: stop() from a restart listener cancels that restart', async () => {
  const w = watchKey(idleKey, { restart: { initialDelayMs: 50 } });
  w.on('restart', () => w.stop());
  await until('a running watcher', () => w.pid !== undefined);
  process.kill(w.pid);
  const info = await new Promise((resolve) => w.on('exit', resolve));
  assert.equal(info.error, null);
  // Four times the restart delay: a restart after stop() would have come by then.
  await sleep(4 * 50);
  assert.equal(w.pid, undefined, 'a watcher was started after stop()');
});

test('watcher: an AbortSignal stops it, and an aborted one starts nothing', async () => {
  const controller = new AbortController();
  const w = watchKey(idleKey, { signal: controller.signal });
  await until('a running watcher', () => w.pid !== undefined);
  const pid = w.pid;
  controller.abort();
  const info = await new Promise((resolve) => w.on('exit', resolve));
  assert.equal(info.error, null);
  assert.equal(isRunning(pid), false);

  const spawns = countSpawns();
  try {
    const never = watchKey(idleKey, { signal: AbortSignal.abort() });
    assert.equal((await never.stop()).error, null);
  } finally {
    spawns.restore();
  }
  assert.equal(spawns.started.length, 0);
});

// libuv keeps children that are not detached in a kill-on-close job: nothing else ends this watcher.
test('a node.exe parent that exits without stopping its watcher takes it along', async () => {
  const parent = child_process.spawnSync(process.execPath, [path.join(__dirname, 'support', 'leave_watcher.js'), String(idleKey)], {
    encoding: 'utf8',
    env: process.env,
    windowsHide: true,
  });
  const pid = Number(parent.stdout.trim());
  assert.ok(pid > 0, `the parent said: ${parent.stdout} ${parent.stderr}`);
  await until(`watcher ${pid} to be gone`, () => !isRunning(pid));
});

// A parent killed from outside gets no exit path of its own in which a runtime could end its
// children: only a kill-on-close job ends the watcher then. The control, a watcher the same kind of
// parent starts outside any job (detached), shows that a survivor would be seen.
test('a parent killed from outside by TerminateProcess takes its watcher along', async (t) => {
  const cases = [
    ['killed parent: the client\'s watcher ends with it', [], false],
    ['killed parent: a watcher it started detached, outside any job, outlives it (the control)', ['detached'], true],
  ];
  for (const [name, how, survives] of cases) {
    await t.test(name, async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'killed-parent-'));
      const file = path.join(dir, 'pid');
      const parent = child_process.spawn(process.execPath, [path.join(__dirname, 'support', 'stay_with_watcher.js'), String(idleKey), file, ...how], {
        stdio: 'ignore',
        env: process.env,
        windowsHide: true,
      });
      let pid;
      try {
        // Two Wine programs start: the parent, then its watcher.
        await until('the watcher\'s pid', () => fs.existsSync(file), 2 * WINE_PROCESS_MS);
        pid = Number(fs.readFileSync(file, 'utf8'));
        assert.ok(pid > 0 && isRunning(pid), `watcher ${pid} runs before the kill`);
        // taskkill /F is TerminateProcess, as Task Manager's End task is.
        const kill = child_process.spawnSync('taskkill', ['/F', '/PID', String(parent.pid)], { stdio: 'ignore', windowsHide: true });
        assert.equal(kill.status, 0, `taskkill /F /PID ${parent.pid}`);
        await until(`parent ${parent.pid} to be gone`, () => !isRunning(parent.pid));
        if (survives) {
          // The control: longer than the job took to end the watcher in the other case on a quiet machine.
          await sleep(2000);
          assert.ok(isRunning(pid), `watcher ${pid} outlives its killed parent`);
        } else {
          await until(`watcher ${pid} to be gone`, () => !isRunning(pid));
        }
      } finally {
        for (const p of [parent.pid, pid]) if (p && isRunning(p)) process.kill(p);
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
  }
});
