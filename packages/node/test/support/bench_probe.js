// The probe called one call at a time through the client, and started directly by this runtime's
// child_process (in Deno, Deno.Command) with no client, each timed from the call to its answer. Usage:
// <runtime> bench_probe.js <runs>; prints figures only.
'use strict';

const child_process = require('node:child_process');
const path = require('node:path');
const { client, packageDir } = require('./env');

const runs = Number(process.argv[2] ?? 30);
const probe = path.join(packageDir, 'bin', 'tarvel_foreground.exe');

function direct() {
  // Deno's node:child_process pipes do not hold under Wine; its own Deno.Command's do.
  if (typeof Deno === 'object') return new Deno.Command(probe, { stdin: 'null', stdout: 'piped', stderr: 'null' }).output();
  return new Promise((resolve, reject) => {
    const child = child_process.spawn(probe, [], { stdio: ['ignore', 'pipe', 'ignore'], windowsHide: true });
    child.stdout.resume();
    child.on('error', reject);
    child.on('close', resolve);
  });
}

async function timed(name, call) {
  await call();  // warm-up
  const ms = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    await call();
    ms.push(performance.now() - start);
  }
  ms.sort((a, b) => a - b);
  const mean = ms.reduce((s, x) => s + x, 0) / ms.length;
  console.log(`${name} runs=${runs} median_ms=${ms[Math.floor(ms.length / 2)].toFixed(1)} mean_ms=${mean.toFixed(1)}`);
}

(async () => {
  await timed('client', () => client.foreground());
  await timed('direct', direct);
})();
