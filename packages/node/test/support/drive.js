// Runs an app in a node.exe of its own, as a user would start it, and stands in for the user at
// the keyboard: F24 (consumer apps, which say "watching") or V (the documentation's examples)
// goes down and comes up again, pressed by the run's one presser (press_key.exe).
'use strict';

const child_process = require('node:child_process');
const { client, press, WINE_PROCESS_MS, KEY_EVENT_MS } = require('./env');

// A window's program starting under Wine, then the probe's own start for each look.
async function waitForForeground(name, ms = 2 * WINE_PROCESS_MS) {
  const end = Date.now() + ms;
  let answer = '';
  while (Date.now() < end) {
    answer = await client.foreground();
    if (answer === name) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${name} never had the foreground; the probe said '${answer}'`);
}

// A real window in the foreground: Wine's notepad, ended again by the returned function.
async function startWindow() {
  // Shown, not hidden: Deno's child_process hides a child's windows unless told otherwise.
  const notepad = child_process.spawn('C:\\windows\\system32\\notepad.exe', [], { stdio: 'ignore', windowsHide: false });
  notepad.on('error', () => {});
  await waitForForeground('notepad.exe');
  return () => notepad.kill();
}

// bun.exe under Wine writes a note on standard error for each package.json it reads, which says
// itself that nothing needs doing: the runtime's line, not the app's.
const wineNote = process.versions.bun
  ? /^Internal error: directory mismatch for directory "[^"\n]*", fd \d+\[handle\]\. You don't need to do anything, but this indicates a bug\.\r?\n/gm
  : /(?!)/g;

// An app's run: node.exe starting, the probe run and the watcher started, both Wine programs, and
// two key changes it reports.
const APP_MS = 3 * WINE_PROCESS_MS + 2 * KEY_EVENT_MS;
// An app that prints nothing when it starts watching is pressed after this: its watcher starts
// within it on a quiet machine, and a press before is seen as a key already down, which it reports
// as well.
const UNTRIGGERED_PRESS_MS = 1500;
// The release follows the app's next line; an app that says nothing then is released after this.
const SILENT_HOLD_MS = 3000;

// The app in a runtime of its own, as a ChildProcess's few parts that drive() uses. Deno's
// node:child_process loses its pipes under Wine within a few dozen children (see index.js), which
// a whole run of the documentation's blocks comes near: there it is Deno.Command, whose pipes hold.
function startApp(file, cwd) {
  if (typeof Deno !== 'object') {
    return child_process.spawn(process.execPath, [file], { cwd, stdio: ['ignore', 'pipe', 'pipe'], windowsHide: true });
  }
  const { EventEmitter } = require('node:events');
  const { Readable } = require('node:stream');
  const app = new EventEmitter();
  let proc;
  try {
    proc = new Deno.Command(process.execPath, { args: [file], cwd, stdin: 'null', stdout: 'piped', stderr: 'piped' }).spawn();
  } catch (e) {
    setImmediate(() => app.emit('error', e));
    return Object.assign(app, { stdout: Readable.from([]), stderr: Readable.from([]), kill: () => {} });
  }
  app.stdout = Readable.fromWeb(proc.stdout);
  app.stderr = Readable.fromWeb(proc.stderr);
  app.kill = () => proc.kill();
  const ends = [proc.status, ...[app.stdout, app.stderr].map((s) => new Promise((resolve) => s.on('close', resolve)))];
  Promise.all(ends).then(([{ code }]) => app.emit('close', code));
  return app;
}

// Resolves to { status, stdout, stderr } once the app has ended, or rejects after ms.
function drive(file, { cwd, vk, trigger = null, ms = APP_MS }) {
  return new Promise((resolve, reject) => {
    const app = startApp(file, cwd);
    let stdout = '';
    let stderr = '';
    let state = 'up';
    const timers = [];
    const later = (f, delay) => timers.push(setTimeout(f, delay));
    // A press that fails shows in the app's end: the case then fails with the presser's reason.
    let pressing = Promise.resolve();
    let pressError = null;
    const change = (how) => {
      pressing = pressing.then(() => press(vk, how)).catch((e) => (pressError ??= e));
    };
    const down = () => {
      if (state !== 'up') return;
      state = 'down';
      change('down');
      later(release, SILENT_HOLD_MS);
    };
    const release = () => {
      if (state !== 'down') return;
      state = 'released';
      change('up');
    };
    app.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (state === 'up' && trigger && stdout.split('\n').includes(trigger)) down();
      else if (state === 'down' && /\n$/.test(String(chunk))) release();
    });
    app.stderr.on('data', (chunk) => (stderr += chunk));
    if (!trigger) later(down, UNTRIGGERED_PRESS_MS);
    const killer = setTimeout(() => {
      app.kill();
      reject(new Error(`${file} did not end within ${ms} ms; stdout: ${stdout} stderr: ${stderr}`));
    }, ms);
    app.on('error', reject);
    app.on('close', (status) => {
      clearTimeout(killer);
      for (const t of timers) clearTimeout(t);
      if (state === 'down') change('up');
      pressing.then(() => {
        if (pressError) return reject(pressError);
        resolve({ status, stdout: stdout.replace(/\r\n/g, '\n'), stderr: stderr.replace(wineNote, '') });
      });
    });
  });
}

module.exports = { drive, startWindow };
