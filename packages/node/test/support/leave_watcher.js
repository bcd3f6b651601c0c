// A parent that starts a watcher, says its pid and exits without stopping it.
'use strict';

const { client } = require('./env');

const w = client.watchKey(Number(process.argv[2]));
const timer = setInterval(() => {
  if (w.pid === undefined) return;
  clearInterval(timer);
  process.stdout.write(`${w.pid}\n`, () => process.exit(0));
}, 10);
