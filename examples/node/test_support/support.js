// What the client tests share: where the real programs are, how they are started, and small waits.
// HELPERS_DIST names the directory of the two .exe files (default: the repository's dist/);
// HELPERS_LAUNCHER the words to start them through, split on spaces (default: wine, except on Windows).
'use strict';

const path = require('node:path');

const dist = process.env.HELPERS_DIST ?? path.join(__dirname, '..', '..', '..', 'dist');
const launcher =
  process.env.HELPERS_LAUNCHER !== undefined
    ? process.env.HELPERS_LAUNCHER.split(/\s+/).filter(Boolean)
    : process.platform === 'win32' ? [] : ['wine'];
const under_wine = launcher.some((word) => path.basename(word).startsWith('wine'));

const probe = { launcher, exe: path.join(dist, 'tarvel_foreground.exe') };
const watcher = { launcher, exe: path.join(dist, 'zol_ptt_hook.exe') };

// VK_F24: a key that nobody presses while the tests run.
const idle_key = 0x87;

// Wine's loader takes user32.dll away under this override, which makes for an abnormal end.
const without_user32 = { env: { ...process.env, WINEDLLOVERRIDES: 'user32=' } };

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function is_running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// Every event of a watcher from the moment it is made, and a promise of its 'exit'.
function record(key_watcher) {
  const events = [];
  for (const name of ['down', 'up', 'error']) key_watcher.on(name, (arg) => events.push(name === 'error' ? arg : name));
  const exited = new Promise((resolve) => key_watcher.on('exit', resolve));
  return { events, exited };
}

module.exports = { probe, watcher, under_wine, idle_key, without_user32, sleep, is_running, record };
