// Runs the package's test files, written for node:test, in a runtime whose own runner is not
// Node's (bun.exe, deno.exe): each file gets, in place of node:test, a small runner that runs
// the tests one after another and prints one "PASS <prefix>-<name>" or "FAIL <prefix>-<name>: why"
// line for each test and subtest, named as tests/node.sh names them.
// Usage: <runtime> plain_runner.js <prefix> <file.test.js>...
'use strict';

const child_process = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');

const [prefix, ...files] = process.argv.slice(2);
const slug = (s) => `${prefix}-${s.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '')}`;
const why = (e) => `${e?.name ?? 'Error'}: ${String(e?.message ?? e).replace(/\s+/g, ' ')}`.slice(0, 400);

// The tests start scripts in the runtime that runs them (process.execPath with a script). Deno
// runs a script only with `run`, and starts programs only with the permission to; the apps of its
// users are started the same way (see the package README).
// The client itself starts programs with Deno.Command there (see index.js).
if (typeof Deno !== 'undefined') {
  const deno = ['run', '--allow-all', '--unstable-detect-cjs'];
  const withRun = (cmd, args) => (cmd === process.execPath && /\.[cm]?js$/.test(args?.[0] ?? '') ? [...deno, ...args] : args);
  for (const name of ['spawn', 'spawnSync', 'execFileSync']) {
    const real = child_process[name];
    child_process[name] = (cmd, args, ...rest) => real(cmd, withRun(cmd, args), ...rest);
  }
  const Command = Deno.Command;
  Deno.Command = class extends Command {
    constructor(cmd, options = {}) {
      super(cmd, { ...options, args: withRun(cmd, options.args) });
    }
  };
}

const queue = [];
let failed = 0;
async function run(name, fn) {
  const children = [];
  const t = { test: async (sub, subFn) => children.push(await run(sub, subFn)) };
  try {
    await fn(t);
    // A failed subtest has its own line.
    if (children.includes(false)) return false;
    console.log(`PASS ${slug(name)}`);
    return true;
  } catch (e) {
    failed++;
    console.log(`FAIL ${slug(name)}: ${why(e)}`);
    return false;
  }
}
function test(name, fn) {
  queue.push([name, fn]);
}

(async () => {
  for (const file of files) {
    const full = path.resolve(file);
    const real = createRequire(full);
    const local = (id) => (id === 'node:test' ? test : real(id));
    const module = { exports: {} };
    new Function('exports', 'require', 'module', '__filename', '__dirname', fs.readFileSync(full, 'utf8'))(
      module.exports, local, module, full, path.dirname(full));
  }
  for (const [name, fn] of queue) await run(name, fn);
  process.exit(failed ? 1 : 0);
})().catch((e) => {
  console.log(`FAIL ${prefix}-runner: ${why(e)}`);
  process.exit(1);
});
