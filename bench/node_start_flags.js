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

// Deno's node:child_process pipes do not hold under Wine (see index.js); Deno.Command has no
// windowsHide, only detached.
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

const ways = inDeno
  ? [['Deno.Command', command({})], ['Deno.Command-detached', command({ detached: true })], ['client', viaClient]]
  : [['windowsHide', spawned({ windowsHide: true })], ['detached', spawned({ detached: true })],
      ['neither', spawned({})], ['client', viaClient]];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

(async () => {
  for (const [, call] of ways) await call();  // warm-up
  const times = new Map(ways.map(([name]) => [name, []]));
  // In turn, so that a slow moment of the machine falls on every way alike.
  for (let i = 0; i < runs; i++) for (const [name, call] of ways) times.get(name).push(await call());
  for (const [name, t] of times) {
    const exit = median(t.map((r) => r.exitMs));
    const close = median(t.map((r) => r.closeMs));
    const tail = median(t.map((r) => r.closeMs - r.exitMs));
    const f = (x) => (Number.isNaN(x) ? '-' : x.toFixed(1));
    const call = ways.find(([n]) => n === name)[1];
    const given = consoleExe && call !== viaClient ? (await call(consoleExe, ['--console'])).out.trim() : 'console=-';
    console.log(`way=${name} runs=${runs} exit_ms=${f(exit)} close_ms=${f(close)} tail_ms=${f(tail)} ${given}`);
  }
})();
