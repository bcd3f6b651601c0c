// A parent that starts a watcher through the client (or, given "detached", outside any job, as the
// case's control), writes "<the watcher's pid>" to the file named by its second argument, and
// then stays until it is killed.
// Usage: <runtime> stay_with_watcher.js <vk> <file> [detached]
'use strict';

const child_process = require('node:child_process');
const fs = require('node:fs');
const { client } = require('./env');

const [vk, file, how] = process.argv.slice(2);
const w = how === 'detached'
  ? child_process.spawn(client.helperPath('zol_ptt_hook'), [vk], { detached: true, stdio: 'ignore' })
  : client.watchKey(Number(vk));
const timer = setInterval(() => {
  if (w.pid === undefined) return;
  clearInterval(timer);
  // Whole or not at all: the test polls for the file.
  fs.writeFileSync(`${file}.tmp`, `${w.pid}\n`);
  fs.renameSync(`${file}.tmp`, file);
}, 10);
setInterval(() => {}, 60000);
