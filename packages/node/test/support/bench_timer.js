// A 20 ms timer calling foreground() for a while, as an app polling the foreground would: how many
// calls it made, how many probes ran and how many at most at once, and how long a call waited.
// Usage: node bench_timer.js <seconds>; prints figures only.
'use strict';

const child_process = require('node:child_process');
const { client } = require('./env');

const seconds = Number(process.argv[2] ?? 5);
const real = child_process.spawn;
let running = 0;
let most = 0;
let runs = 0;
child_process.spawn = (...args) => {
  const child = real(...args);
  runs += 1;
  most = Math.max(most, ++running);
  child.on('close', () => running--);
  child.on('error', () => {});
  return child;
};

const waits = [];
let failures = 0;
const timer = setInterval(() => {
  const asked = performance.now();
  client.foreground().then(
    () => waits.push(performance.now() - asked),
    () => failures++);
}, 20);
setTimeout(async () => {
  clearInterval(timer);
  await new Promise((resolve) => setTimeout(resolve, 2000));
  waits.sort((a, b) => a - b);
  const at = (q) => waits[Math.min(waits.length - 1, Math.floor(q * waits.length))].toFixed(1);
  console.log(`calls=${waits.length + failures} failed=${failures} probes_started=${runs} most_probes_at_once=${most} ` +
    `wait_ms_median=${at(0.5)} wait_ms_p95=${at(0.95)} wait_ms_max=${at(1)}`);
}, seconds * 1000);
