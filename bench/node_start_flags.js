// The probe started by this runtime with each of its start options, in turn, timed from the call to
// the process's end ('exit') and to both pipes' end ('close', which the client waits for). Usage:
// <runtime> node_start_flags.js <runs>; prints one "way=..." line per way, figures only, each with the
// console that the way gives a console program, as START_FLAGS_EXE (start_flags_win.exe) --console
// reports it.
'use strict';

const child_process = require('node:child_process');
const path = require('node:path');
const { client, packageDir } = require('../packages/node/test/support/env');

const runs = Number(process.argv[2] ?? 30);
// In Deno, "spawn" times node:child_process's spawn, which the client does not use there.
const spawnInDeno = process.argv[3] === 'spawn';
const probe = path.join(packageDir, 'bin', 'tarvel_foreground.exe');
const inDeno = typeof Deno === 'object';
const consoleExe = process.env.START_FLAGS_EXE;

function spawned(options) {
  return (exe = probe, args = []) => new Promise((resolve, reject) => {
    const start = performance.now();
    let exitMs;
    const out = [];
    const child = child_process.spawn(exe, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.resume();
    child.on('error', reject);
    child.on('exit', () => (exitMs = performance.now() - start));
    child.on('close', () => resolve({ exitMs, closeMs: performance.now() - start, out: Buffer.concat(out).toString() }));
  });
}

// Deno's node:child_process pipes do not hold under Wine for long (see index.js), so in Deno the
// client uses Deno.Command, which has no windowsHide, only detached.
function command(options) {
  return async (exe = probe, args = []) => {
    const start = performance.now();
    const proc = new Deno.Command(exe, { args, stdin: 'null', stdout: 'piped', stderr: 'piped', ...options }).spawn();
    let exitMs;
    const status = proc.status.then(() => (exitMs = performance.now() - start));
    let out = '';
    const decoder = new TextDecoder();
    const drain = async (stream, keep) => { for await (const chunk of stream) if (keep) out += decoder.decode(chunk); };
    await Promise.all([drain(proc.stdout, true), drain(proc.stderr, false), status]);
    return { exitMs, closeMs: performance.now() - start, out };
  };
}

async function viaClient() {
  const start = performance.now();
  await client.foreground();
  return { exitMs: NaN, closeMs: performance.now() - start };
}

// windowsHide: false, as Deno's node:child_process hides a child unless told not to.
const spawnWays = [['windowsHide', spawned({ windowsHide: true })], ['detached', spawned({ detached: true, windowsHide: false })],
  ['neither', spawned({ windowsHide: false })]];
const ways = !inDeno ? [...spawnWays, ['client', viaClient]]
  : spawnInDeno ? spawnWays
  : [['Deno.Command', command({})], ['Deno.Command-detached', command({ detached: true })], ['client', viaClient]];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

(async () => {
  for (const [, call] of ways) await call();  // warm-up
  const given = new Map();
  for (const [name, call] of ways)
    given.set(name, consoleExe && call !== viaClient ? (await call(consoleExe, ['--console'])).out.trim() : 'console=-');
  const times = new Map(ways.map(([name]) => [name, []]));
  const report = (count) => {
    for (const [name, t] of times) {
      const f = (x) => (Number.isNaN(x) ? '-' : x.toFixed(1));
      const exit = median(t.map((r) => r.exitMs));
      const close = median(t.map((r) => r.closeMs));
      const tail = median(t.map((r) => r.closeMs - r.exitMs));
      // The client over each raw way, round by round (the same moment of the machine), then the median.
      const paired = name !== 'client' ? '' : ways.filter(([n]) => n !== 'client')
        .map(([n]) => ` over_${n}=${median(t.map((r, i) => r.closeMs / times.get(n)[i].closeMs)).toFixed(3)}`).join('');
      console.log(`way=${name} runs=${count} exit_ms=${f(exit)} close_ms=${f(close)} tail_ms=${f(tail)} ${given.get(name)}${paired}`);
    }
  };
  // In turn, so that a slow moment of the machine falls on every way alike, each round starting one
  // way further on, so that each way follows each other as often (a run's end may still be going
  // on in Wine as the next starts). Where the runtime may fail part way (Deno's
  // node:child_process), the figures so far after every round.
  for (let i = 0; i < runs; i++) {
    for (let k = 0; k < ways.length; k++) {
      const [name, call] = ways[(i + k) % ways.length];
      times.get(name).push(await call());
    }
    if (spawnInDeno) report(i + 1);
  }
  if (!spawnInDeno) report(runs);
})();
