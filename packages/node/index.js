// Node.js client for the two native helpers: foreground() runs the foreground probe, watchKey()
// runs the push-to-talk key watcher. Standard library only; Node 18 and later.
'use strict';

const child_process = require('node:child_process');
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const PROBE = 'tarvel_foreground';
const WATCHER = 'zol_ptt_hook';
// The diagnostic of an abnormal end is one short line; anything past this is not kept.
const STDERR_LIMIT = 64 * 1024;
// A process that inherited the pipes (a launcher such as Wine may start one) must not hide the end.
const PIPE_GRACE_MS = 2000;
// A watcher that has run this long counts as healthy again: the next restart waits the least.
const RESTART_RESET_MS = 30000;

class HelperError extends Error {
  constructor(message, { code, program, status = null, signal = null, stderr = '', diagnostic = '', cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'HelperError';
    this.code = code;
    this.program = program;
    this.status = status;
    this.signal = signal;
    this.stderr = stderr;
    this.diagnostic = diagnostic;
  }
}

class AbortError extends Error {
  constructor(message = 'The operation was aborted', options) {
    super(message, options);
    this.name = 'AbortError';
    this.code = 'ABORT_ERR';
  }
}

// Inside an Electron archive no program can be started: electron-builder and Forge put the files
// named by asarUnpack in app.asar.unpacked beside it, at the same relative path.
function asarUnpackedPath(p) {
  return p.replace(/(^|[\\/])app\.asar(?=[\\/]|$)/g, '$1app.asar.unpacked');
}

// Release builds for other architectures live in a folder named after process.arch; x64 is at the top.
function helperPath(program, { arch = process.arch, dir = path.join(__dirname, 'bin') } = {}) {
  if (program !== PROBE && program !== WATCHER) throw new TypeError(`no helper program called ${String(program)}`);
  const base = asarUnpackedPath(dir);
  const file = `${program}.exe`;
  if (arch !== 'x64') {
    const own = path.join(base, arch, file);
    if (fs.existsSync(own)) return own;
  }
  return path.join(base, file);
}

// Our own diagnostic starts with the program's name; a launcher (Wine) may write other lines.
function diagnosticOf(program, stderr) {
  const prefix = `${program}: `;
  return stderr.split(/\r?\n/).find((line) => line.startsWith(prefix)) ?? '';
}

function describeStatus(status) {
  // Windows reports crashes as NTSTATUS values, which read best in hex.
  return status > 0xffff ? `${status} (0x${status.toString(16).toUpperCase()})` : String(status);
}

function unsupported(program) {
  return new HelperError(
    `${program}.exe runs only on Windows; this is ${process.platform} (give options.launcher to start it through another program, e.g. ['wine'])`,
    { code: 'ERR_HELPER_PLATFORM', program });
}

// One run of a helper: its pipes read, standard error kept, and done(result) called exactly once
// with { status, signal, stdout, stderr, error } after the process and its pipes have ended.
function run(program, exe, args, options, done) {
  const launcher = options.launcher ?? [];
  if (process.platform !== 'win32' && launcher.length === 0) {
    setImmediate(done, { status: null, signal: null, stdout: '', stderr: '', error: unsupported(program) });
    return null;
  }
  const words = [...launcher, exe, ...args];
  let child;
  try {
    // The probe ends by itself within its run, and its write fails once this end of its pipe has
    // gone: started detached (DETACHED_PROCESS) it needs no job, and it gets no console, so no
    // console host starts with it. The watcher runs until it is ended, so it stays in the
    // kill-on-close job that the runtime puts its other children in, which ends it with the app
    // however the app ends. Off Windows, through a launcher, both start alike.
    const detached = program === PROBE && process.platform === 'win32';
    const spawnOptions = { stdio: ['ignore', 'pipe', 'pipe'], env: options.env, cwd: options.cwd, ...(detached ? { detached } : { windowsHide: true }) };
    child = inDeno() ? denoSpawn(words[0], words.slice(1), spawnOptions) : child_process.spawn(words[0], words.slice(1), spawnOptions);
  } catch (e) {
    setImmediate(done, { status: null, signal: null, stdout: '', stderr: '', error: startError(program, exe, e) });
    return null;
  }
  const out = [];
  const err = [];
  let errSize = 0;
  let finished = false;
  const finish = (result) => {
    if (finished) return;
    finished = true;
    done(result);
  };
  child.stdout.on('error', () => {});
  child.stderr.on('error', () => {});
  if (!options.lines) child.stdout.on('data', (chunk) => out.push(chunk));
  else readline.createInterface({ input: child.stdout, crlfDelay: Infinity }).on('line', options.lines);
  child.stderr.on('data', (chunk) => {
    if (errSize >= STDERR_LIMIT) return;
    err.push(chunk);
    errSize += chunk.length;
  });
  child.on('error', (e) => {
    // Also raised by a kill that fails; only a failed start ends the run here.
    if (child.pid === undefined) finish({ status: null, signal: null, stdout: '', stderr: '', error: startError(program, exe, e) });
  });
  child.on('exit', () => {
    setTimeout(() => {
      child.stdout.destroy();
      child.stderr.destroy();
    }, PIPE_GRACE_MS).unref();
  });
  // 'close' comes after the process has ended and both pipes have been read to their end.
  child.on('close', (status, signal) =>
    finish({
      status,
      signal,
      stdout: Buffer.concat(out).toString('utf8'),
      stderr: Buffer.concat(err).toString('utf8').trim(),
      error: null,
    }));
  return child;
}

// Deno's node:child_process loses its pipes under Wine (its named-pipe reader panics and takes the
// app down with it), while Deno.Command's hold: in Deno the programs are started by Deno.Command,
// behind the few parts of a ChildProcess that run() uses.
function inDeno() {
  return typeof Deno === 'object' && typeof Deno?.Command === 'function';
}

function denoSpawn(file, args, { env, cwd, detached = false }) {
  const { Readable } = require('node:stream');
  const child = new EventEmitter();
  Object.assign(child, { pid: undefined, exitCode: null, signalCode: null });
  let proc;
  try {
    proc = new Deno.Command(file, { args, cwd, env, clearEnv: env !== undefined, stdin: 'null', stdout: 'piped', stderr: 'piped', detached }).spawn();
  } catch (e) {
    child.stdout = Readable.from([]);
    child.stderr = Readable.from([]);
    child.kill = () => false;
    setImmediate(() => child.emit('error', e));
    return child;
  }
  child.pid = proc.pid;
  child.stdout = Readable.fromWeb(proc.stdout);
  child.stderr = Readable.fromWeb(proc.stderr);
  // As in Node: 'close' once the process has ended and both pipes are closed.
  let open = 3;
  const closed = () => --open === 0 && child.emit('close', child.exitCode, child.signalCode);
  child.stdout.on('close', closed);
  child.stderr.on('close', closed);
  proc.status.then(({ code, signal }) => {
    child.exitCode = code;
    child.signalCode = signal;
    child.emit('exit', code, signal);
    closed();
  });
  child.kill = (signal = 'SIGTERM') => {
    try {
      proc.kill(signal);
      return true;
    } catch (e) {
      child.emit('error', e);
      return false;
    }
  };
  return child;
}

function startError(program, exe, e) {
  return new HelperError(`cannot start ${program} (${exe}): ${e.message}`, { code: 'ERR_HELPER_START', program, cause: e });
}

function abortError(signal) {
  return new AbortError(undefined, { cause: signal.reason });
}

// Returns the timer of the SIGKILL that follows, if any, for the caller to clear once the run ends.
function terminate(child, graceMs) {
  child.kill();
  // Through a launcher off Windows, a polite signal may not be enough.
  if (process.platform === 'win32') return null;
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  timer.unref();
  return timer;
}

// --- the probe ---

// One probe at a time per program path: a call made while a run is going waits for a later run,
// which starts when the current one ends and is shared by the calls made meanwhile with the same
// launcher, env and cwd. Each call keeps its own timeout and signal.
const probes = new Map();

// Calls share a run only when it would be started exactly alike; spawn drops undefined entries.
function probeRunKey(options) {
  const env = options.env === undefined ? null : Object.entries(options.env)
    .filter(([, v]) => v !== undefined)
    .map(([k, v]) => [k, String(v)])
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  return JSON.stringify([options.launcher ?? [], env, options.cwd ?? null]);
}

function probeResult(r) {
  if (r.error) return r.error;
  const diagnostic = diagnosticOf(PROBE, r.stderr);
  const details = { program: PROBE, status: r.status, signal: r.signal, stderr: r.stderr, diagnostic };
  if (r.status === 0) return r.stdout;
  if (r.status === 2)
    return new HelperError(`${PROBE} ended abnormally (exit status 2): ${diagnostic || 'no diagnostic on standard error'}`,
      { ...details, code: 'ERR_HELPER_ABNORMAL' });
  const how = r.status === null ? `was ended by signal ${r.signal}` : `exited with unexpected status ${describeStatus(r.status)}`;
  return new HelperError(`${PROBE} ${how}${r.stderr ? `: ${r.stderr}` : ''}`, { ...details, code: 'ERR_HELPER_ENDED' });
}

function startProbe(slot, batch) {
  slot.current = batch;
  slot.pending.delete(batch.key);
  batch.child = run(PROBE, batch.exe, [], batch.options, (r) => {
    batch.ended = true;
    clearTimeout(batch.killTimer);
    const answer = probeResult(r);
    for (const w of [...batch.waiters]) w.settle(answer);
    slot.current = null;
    for (const next of slot.pending.values()) {
      if (next.waiters.size > 0) return startProbe(slot, next);
      slot.pending.delete(next.key);
    }
    probes.delete(slot.exe);
  });
}

// A call that stops waiting, at its own timeout or abort; a run nobody waits for is not worth finishing.
function leave(batch, waiter, error) {
  if (!batch.waiters.has(waiter)) return;
  waiter.settle(error);
  if (batch.waiters.size > 0 || !batch.child || batch.ended || batch.terminated) return;
  batch.terminated = true;
  batch.killTimer = terminate(batch.child, batch.killGraceMs);
}

function foreground(options = {}) {
  const exe = options.exe ?? helperPath(PROBE);
  const signal = options.signal;
  const timeoutMs = options.timeoutMs ?? 10000;
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError(signal));
    let slot = probes.get(exe);
    if (!slot) probes.set(exe, (slot = { exe, current: null, pending: new Map() }));
    const key = probeRunKey(options);
    let batch = slot.pending.get(key);
    if (!batch) {
      batch = { key, exe, options, waiters: new Set(), signals: new Map(), child: null, ended: false, terminated: false, killTimer: null, killGraceMs: 0 };
      slot.pending.set(key, batch);
    }
    batch.killGraceMs = Math.max(batch.killGraceMs, options.killGraceMs ?? 2000);
    const waiter = {
      settle(answer) {
        batch.waiters.delete(waiter);
        clearTimeout(timer);
        const group = signal && batch.signals.get(signal);
        if (group?.waiters.delete(waiter) && group.waiters.size === 0) {
          signal.removeEventListener('abort', group.onAbort);
          batch.signals.delete(signal);
        }
        if (answer instanceof Error) reject(answer);
        else resolve(answer);
      },
    };
    batch.waiters.add(waiter);
    // One listener per signal and run, however many calls share both.
    if (signal) {
      let group = batch.signals.get(signal);
      if (!group) {
        group = { waiters: new Set(), onAbort: () => { for (const w of [...group.waiters]) leave(batch, w, abortError(signal)); } };
        batch.signals.set(signal, group);
        signal.addEventListener('abort', group.onAbort, { once: true });
      }
      group.waiters.add(waiter);
    }
    const timer = setTimeout(() => leave(batch, waiter, new HelperError(
      `${PROBE} gave no answer within ${timeoutMs} ms`, { code: 'ERR_HELPER_TIMEOUT', program: PROBE })), timeoutMs);
    timer.unref();
    if (!slot.current) startProbe(slot, batch);
  });
}

// --- the watcher ---

function restartPolicy(option) {
  if (!option) return null;
  const o = option === true ? {} : option;
  return {
    initialDelayMs: o.initialDelayMs ?? 500,
    maxDelayMs: o.maxDelayMs ?? 30000,
    maxAttempts: o.maxAttempts ?? Infinity,
  };
}

class KeyWatcher extends EventEmitter {
  constructor(vk, options = {}) {
    super();
    this.vk = vk;
    this.exe = options.exe ?? helperPath(WATCHER);
    this.isDown = false;
    this.pid = undefined;
    this.exited = false;
    this.attempt = 0;
    this._options = options;
    this._argument = options.skipValidation ? (vk === undefined ? undefined : String(vk)) : String(vk);
    this._restart = restartPolicy(options.restart);
    this._killGraceMs = options.killGraceMs ?? 2000;
    this._stopping = false;
    this._child = null;
    this._restartTimer = null;
    this._exitInfo = new Promise((resolve) => (this._resolveExit = resolve));
    const signal = options.signal;
    if (signal) {
      this._onAbort = () => this.stop();
      if (signal.aborted) this._stopping = true;
      else signal.addEventListener('abort', this._onAbort, { once: true });
    }
    if (this._stopping) setImmediate(() => this._finish({ status: null, signal: null, error: null }));
    else if (!options.skipValidation && !(Number.isInteger(vk) && vk >= 1 && vk <= 255)) {
      const error = new HelperError(`a virtual-key code is an integer from 1 to 255, not ${String(vk)}`, { code: 'ERR_HELPER_BAD_KEY', program: WATCHER });
      setImmediate(() => this._end({ status: null, signal: null, error }, false));
    } else this._start();
  }

  // With no listener, an EventEmitter throws on 'error'; a watcher never does: 'exit' carries it too.
  emit(name, ...args) {
    if (name === 'error' && this.listenerCount('error') === 0) return false;
    return super.emit(name, ...args);
  }

  _start() {
    const args = this._argument === undefined ? [] : [this._argument];
    const started = Date.now();
    const options = { ...this._options, lines: (line) => this._line(child, line) };
    const child = run(WATCHER, this.exe, args, options, (r) => {
      this._child = null;
      this.pid = undefined;
      clearTimeout(this._killTimer);
      this._killTimer = null;
      if (Date.now() - started >= RESTART_RESET_MS) this.attempt = 0;
      const error = this._stopping ? null : this._errorFor(r);
      this._end({ status: r.status, signal: r.signal, error }, this._mayRestart(r, error));
    });
    this._child = child;
    this.pid = child?.pid;
  }

  _line(child, line) {
    if (this._stopping || child !== this._child) return;
    if (line === 'DOWN' && !this.isDown) {
      this.isDown = true;
      this.emit('down');
    } else if (line === 'UP' && this.isDown) {
      this.isDown = false;
      this.emit('up', { fromKey: true });
    } else {
      this.emit('error', new HelperError(`${WATCHER} wrote an unexpected line: ${JSON.stringify(line)}`, { code: 'ERR_HELPER_OUTPUT', program: WATCHER }));
    }
  }

  _errorFor(r) {
    if (r.error) return r.error;
    const diagnostic = diagnosticOf(WATCHER, r.stderr);
    const details = { program: WATCHER, status: r.status, signal: r.signal, stderr: r.stderr, diagnostic };
    if (r.status === 2 && diagnostic)
      return new HelperError(`${WATCHER} ended abnormally (exit status 2): ${diagnostic}`, { ...details, code: 'ERR_HELPER_ABNORMAL' });
    if (r.status === 2)
      return new HelperError(`${WATCHER} was started without a key code argument (exit status 2)`, { ...details, code: 'ERR_HELPER_NO_ARGUMENT' });
    if (r.status === 3)
      return new HelperError(`${WATCHER} rejected its argument ${JSON.stringify(this._argument)}: not a key code from 1 to 255 (exit status 3)`,
        { ...details, code: 'ERR_HELPER_BAD_KEY' });
    const how = r.status === null ? `by signal ${r.signal}` : `with status ${describeStatus(r.status)}`;
    return new HelperError(`${WATCHER} ended unexpectedly ${how}; it only ends when stopped${r.stderr ? `: ${r.stderr}` : ''}`,
      { ...details, code: 'ERR_HELPER_ENDED' });
  }

  _mayRestart(r, error) {
    if (!this._restart || this._stopping || !error) return false;
    // Only a watcher that was running ends unexpectedly; a refused start would be refused again.
    if (error.code !== 'ERR_HELPER_ENDED' && error.code !== 'ERR_HELPER_ABNORMAL') return false;
    return this.attempt < this._restart.maxAttempts;
  }

  // Every end of a run: a final 'up' if the key was down, then the error, then a restart or 'exit'.
  _end(info, restart) {
    if (this.isDown) {
      this.isDown = false;
      this.emit('up', { fromKey: false });
    }
    if (info.error) this.emit('error', info.error);
    if (!restart || this._stopping) return this._finish(info);
    this.attempt += 1;
    const { initialDelayMs, maxDelayMs } = this._restart;
    const delayMs = Math.min(initialDelayMs * 2 ** (this.attempt - 1), maxDelayMs);
    // Set before the event, so that a listener's stop() finds the wait to cancel.
    this._lastEnd = info;
    this._restartTimer = setTimeout(() => {
      this._restartTimer = null;
      this._start();
    }, delayMs);
    this.emit('restart', { attempt: this.attempt, delayMs, error: info.error });
  }

  _finish(info) {
    if (this.exited) return;
    this.exited = true;
    this._options.signal?.removeEventListener('abort', this._onAbort);
    this._resolveExit(info);
    this.emit('exit', info);
  }

  stop() {
    this._stopping = true;
    if (this._restartTimer) {
      clearTimeout(this._restartTimer);
      this._restartTimer = null;
      this._finish({ status: this._lastEnd.status, signal: this._lastEnd.signal, error: null });
    }
    const child = this._child;
    if (child && child.exitCode === null && child.signalCode === null) {
      if (this._killTimer) child.kill();
      else this._killTimer = terminate(child, this._killGraceMs);
    }
    return this._exitInfo;
  }
}

function watchKey(vk, options = {}) {
  return new KeyWatcher(vk, options);
}

module.exports = { foreground, watchKey, KeyWatcher, HelperError, AbortError, helperPath, asarUnpackedPath };
