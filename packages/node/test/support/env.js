// What the package's tests share: the installed package under test, the key presser, the bounds of
// every wait, small waits.
// HELPERS_PACKAGE is the folder of the package as an app installed it (default: packages/node);
// HELPERS_PRESS_KEY is press_key.exe, a separate Windows program that presses keys with SendInput.
'use strict';

const child_process = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const packageDir = process.env.HELPERS_PACKAGE ?? path.join(__dirname, '..', '..');
const client = require(packageDir);
const pressKeyExe = process.env.HELPERS_PRESS_KEY;

// VK_F23: a key that nobody else presses while these tests run. The key state is one for the
// whole Wine server, so each test file has keys of its own, whichever runs beside it: the consumer
// apps watch F24 (0x87) and the documentation's examples V (0x56).
const idleKey = 0x86;

// The bound of every wait, each from a figure, with room for a busy 2-core machine beside other
// Wine sessions, where a Wine process may wait seconds for a core:
// a Wine program starting, or its end reaching its parent through the pipes (about a second on a
// quiet machine: `make bench` prints the probe's run; the client waits up to 2 s for the pipes);
const WINE_PROCESS_MS = 30000;
// a change of a key reported by a running watcher (one 6 ms poll, then one line down a pipe), or a
// press answered by the presser (one SendInput).
const KEY_EVENT_MS = 15000;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// One presser for the whole run of a test file (press_key.exe with no argument): a new Wine
// process per press would be one more program starting while a key is held. It answers each
// command once SendInput has put the change into the Wine server, where the key stays as set. It
// holds nothing open: its input ends, and it with it, when this process ends.
let presser = null;

function startPresser() {
  if (!pressKeyExe) throw new Error('HELPERS_PRESS_KEY does not name press_key.exe');
  const waiting = [];
  const fail = (why) => {
    presser = null;
    for (const w of waiting.splice(0)) w(`the presser ended: ${why}`);
  };
  let write;
  if (typeof Deno === 'object') {
    // Deno's node:child_process loses its pipes under Wine (see index.js); Deno.Command's hold.
    const proc = new Deno.Command(pressKeyExe, { stdin: 'piped', stdout: 'piped', stderr: 'null' }).spawn();
    const writer = proc.stdin.getWriter();
    const encoder = new TextEncoder();
    write = (text) => writer.write(encoder.encode(text)).catch((e) => fail(e.message));
    (async () => {
      let rest = '';
      for await (const chunk of proc.stdout.pipeThrough(new TextDecoderStream())) {
        rest += chunk;
        let at;
        while ((at = rest.indexOf('\n')) >= 0) {
          waiting.shift()?.(rest.slice(0, at).replace(/\r$/, ''));
          rest = rest.slice(at + 1);
        }
      }
    })().catch((e) => fail(e.message)).finally(() => fail('its output ended'));
    proc.status.then(({ code }) => fail(`status ${code}`));
    proc.unref();
  } else {
    const child = child_process.spawn(pressKeyExe, [], { stdio: ['pipe', 'pipe', 'ignore'], windowsHide: true });
    child.on('error', (e) => fail(e.message));
    child.on('exit', (code) => fail(`status ${code}`));
    child.stdin.on('error', (e) => fail(e.message));
    readline.createInterface({ input: child.stdout, crlfDelay: Infinity }).on('line', (line) => waiting.shift()?.(line));
    write = (text) => child.stdin.write(text);
    child.unref();
    for (const s of [child.stdin, child.stdout]) s.unref?.();
  }
  return { waiting, write };
}

// Resolves once the change is in: 'down' or 'up' of key vk.
function press(vk, how) {
  presser ??= startPresser();
  const p = presser;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the presser did not answer ${how} ${vk} within ${KEY_EVENT_MS} ms`)), KEY_EVENT_MS);
    p.waiting.push((line) => {
      clearTimeout(timer);
      if (line === 'ok') resolve();
      else reject(new Error(`the presser answered ${how} ${vk} with: ${line}`));
    });
    p.write(`${how} ${vk}\n`);
  });
}

function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// Every event of a watcher from the moment it is made, and a promise of its 'exit'.
function record(watcher, { errors = true } = {}) {
  const events = [];
  watcher.on('down', () => events.push('down'));
  watcher.on('up', (e) => events.push(e.fromKey ? 'up' : 'up (not from the key)'));
  watcher.on('restart', (e) => events.push(`restart ${e.attempt} after ${e.delayMs} ms`));
  if (errors) watcher.on('error', (e) => events.push(`error ${e.code}`));
  const exited = new Promise((resolve) => watcher.on('exit', resolve));
  return { events, exited };
}

// Waits until test() holds; ms is the bound, from the figures above.
async function until(what, test, ms = WINE_PROCESS_MS) {
  const end = Date.now() + ms;
  while (!test()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (${ms} ms)`);
    await sleep(10);
  }
}

module.exports = { packageDir, client, idleKey, pressKeyExe, WINE_PROCESS_MS, KEY_EVENT_MS, sleep, press, isRunning, record, until };
