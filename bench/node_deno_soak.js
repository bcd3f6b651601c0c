// The probe started again and again in one runtime, by the client or by node:child_process's spawn
// (made for deno.exe under Wine, where node:child_process's pipes fail): rounds of sequential runs and of 40 at once, while a
// watcher that the client started runs beside them and the app's own other children (watchers
// started by node:child_process with pipes, one of them killed and started again each round) run
// too, and some calls are given up by their AbortSignal during the run, which kills that probe. Usage:
// <runtime> node_deno_soak.js <runs> <others: spawn|command|none> <parallel|sequential> <client|spawn>;
// prints a "soak ..." line after each round, and at the end the runs, failures by message, and
// whether the watcher and the other children were still running.
'use strict';

const child_process = require('node:child_process');
const path = require('node:path');
const { client, packageDir } = require('../packages/node/test/support/env');
const { once } = require('node:events');

const runs = Number(process.argv[2] ?? 1000);
// How the probe starts: client (client.foreground) or spawn (node:child_process's spawn with the
// options the client gives the probe in Node, its pipes read to their end, as the client does).
const probeBy = process.argv[5] ?? 'client';
const probeExe = path.join(packageDir, 'bin', 'tarvel_foreground.exe');
// How the app's other children start: spawn (node:child_process), command (Deno.Command) or none;
// and whether rounds also have 40 runs at once and 10 given up.
const othersBy = process.argv[3] ?? 'spawn';
const PARALLEL = process.argv[4] === 'sequential' ? 0 : 40;
const SEQUENTIAL = 20;
const watcherExe = path.join(packageDir, 'bin', 'zol_ptt_hook.exe');

const failures = new Map();
let done = 0;
let answered = 0;
const fail = (e) => failures.set(e.message, (failures.get(e.message) ?? 0) + 1);
let aborted = 0;
async function spawned({ env, signal } = {}) {
  const child = child_process.spawn(probeExe, [], { stdio: ['ignore', 'pipe', 'pipe'], env, detached: true, windowsHide: false });
  const out = [];
  child.stdout.on('data', (chunk) => out.push(chunk));
  child.stderr.resume();
  const onAbort = () => child.kill();
  signal?.addEventListener('abort', onAbort, { once: true });
  const [status] = await once(child, 'close');
  signal?.removeEventListener('abort', onAbort);
  if (signal?.aborted) throw new DOMException('given up', 'AbortError');
  if (status !== 0) throw new Error(`status ${status}`);
  return Buffer.concat(out).toString();
}
const foreground = probeBy === 'spawn' ? spawned : client.foreground;
const probe = (env) => foreground(env ? { env } : {}).then((a) => { done++; if (typeof a === 'string') answered++; }, (e) => { done++; fail(e); });
// Given up after a few ms, so that the probe is killed while its pipes are being read.
const abandoned = (i) => foreground({ env: { ...process.env, SOAK_ABORT: String(i) }, signal: AbortSignal.timeout(5 + (i % 8) * 5) })
  .then(() => {}, (e) => { if (e.name === 'AbortError') aborted++; else fail(e); });

function command(vk) {
  const proc = new Deno.Command(watcherExe, { args: [String(vk)], stdin: 'null', stdout: 'piped', stderr: 'piped' }).spawn();
  const child = { ended: null, kill: () => { try { proc.kill(); } catch {} } };
  proc.stdout.pipeTo(new WritableStream()).catch(() => {});
  proc.stderr.pipeTo(new WritableStream()).catch(() => {});
  proc.status.then(({ code }) => (child.ended = code));
  return child;
}

(async () => {
  const watcher = client.watchKey(0x86);
  const watcherEvents = [];
  for (const name of ['error', 'restart', 'exit']) watcher.on(name, (x) => watcherEvents.push(`${name}: ${x?.message ?? x?.error?.message ?? ''}`));
  // Each sees a key of its own that nobody presses; each has its pipes read.
  const other = (vk) => {
    if (othersBy === 'command') return command(vk);
    const child = child_process.spawn(watcherExe, [String(vk)], { stdio: ['ignore', 'pipe', 'pipe'], windowsHide: true });
    child.stdout.resume();
    child.stderr.resume();
    child.ended = null;
    child.on('exit', (status) => (child.ended = status));
    return child;
  };
  const others = othersBy === 'none' ? [] : [0x85, 0x84, 0x83].map(other);
  const start = performance.now();
  let round = 0;
  while (done < runs) {
    for (let i = 0; i < SEQUENTIAL && done < runs; i++) await probe();
    // A run of its own for each: calls with different environments share no run.
    const burst = [];
    for (let i = 0; i < PARALLEL && done + burst.length < runs; i++) burst.push(probe({ ...process.env, SOAK_CALL: String(i) }));
    for (let i = 0; i < 10 && PARALLEL; i++) burst.push(abandoned(i));
    await Promise.all(burst);
    round++;
    if (others.length) {
      others[0].kill();
      others[0] = other(0x85);
    }
    console.log(`soak round=${round} runs=${done} answered=${answered} failed=${done - answered} aborted=${aborted} s=${((performance.now() - start) / 1000).toFixed(0)}`);
  }
  const othersLeft = others.filter((c) => c.ended === null).length;
  console.log(`soak config probe=${probeBy} others=${othersBy} parallel=${PARALLEL}`);
  console.log(`soak end runs=${done} answered=${answered} failed=${done - answered} aborted=${aborted} watcher=${watcher.exited ? 'ended' : 'running'}` +
    ` watcher_events=${watcherEvents.length} others_running=${othersLeft}/${others.length}`);
  for (const [message, count] of failures) console.log(`soak failure count=${count} ${message}`);
  for (const e of watcherEvents) console.log(`soak watcher ${e}`);
  watcher.stop();
  for (const c of others) c.kill();
  setTimeout(() => process.exit(0), 3000).unref();
})();
