// What the package's tests share: the installed package under test, the key presser, small waits.
// HELPERS_PACKAGE is the folder of the package as an app installed it (default: packages/node);
// HELPERS_PRESS_KEY is press_key.exe, a separate Windows program that presses keys with SendInput.
'use strict';

const child_process = require('node:child_process');
const path = require('node:path');

const packageDir = process.env.HELPERS_PACKAGE ?? path.join(__dirname, '..', '..');
const client = require(packageDir);
const pressKeyExe = process.env.HELPERS_PRESS_KEY;

// VK_F24: a key that nobody else presses while the tests run.
const idleKey = 0x87;


function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The key state lives in the Wine server, so it stays as set after press_key.exe has exited.
function press(vk, how) {
  if (!pressKeyExe) throw new Error('HELPERS_PRESS_KEY does not name press_key.exe');
  child_process.execFileSync(pressKeyExe, [how, String(vk)], { stdio: 'ignore', windowsHide: true });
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

async function until(what, test, ms = 10000) {
  const end = Date.now() + ms;
  while (!test()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

module.exports = { packageDir, client, idleKey, sleep, press, isRunning, record, until };
