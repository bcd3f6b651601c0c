// Node.js client for the two native helpers: foreground() runs the foreground probe, watchKey() runs the push-to-talk key watcher.
'use strict';

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const path = require('node:path');
const readline = require('node:readline');

const default_dist = path.join(__dirname, '..', '..', 'dist');
const probe_name = 'tarvel_foreground';
const watcher_name = 'zol_ptt_hook';
// The diagnostic of an abnormal end is one short line; anything past this is not kept.
const stderr_limit = 64 * 1024;
// How long after the process has ended its pipes may stay open: another process that inherited
// them (which these programs never start, but a launcher such as Wine may) must not hide the end.
const pipe_grace_ms = 2000;

// A helper that could not be started, or ended in a way that its parent has to hear about.
class HelperError extends Error {
  constructor(message, { program, status = null, signal = null, stderr = '', cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'HelperError';
    this.program = program;
    this.status = status;
    this.signal = signal;
    this.stderr = stderr;
  }
}

// `launcher` runs the program through another one, e.g. ['wine'] off Windows.
function command_for(exe, args, launcher = []) {
  const words = [...launcher, exe, ...args];
  return { command: words[0], args: words.slice(1) };
}

// Standard output and standard error are pipes and standard input is not needed. windowsHide keeps
// a console window from appearing for the console-subsystem probe; detached stays false, so Node
// keeps the child in its own kill-on-close job and the child cannot outlive this process.
function spawn_helper(exe, args, options) {
  const { command, args: argv } = command_for(exe, args, options.launcher);
  return spawn(command, argv, {
    stdio: ['ignore', 'pipe', 'pipe'],
    windowsHide: true,
    env: options.env,
    cwd: options.cwd,
  });
}

function collect_stderr(stream) {
  const chunks = [];
  let size = 0;
  stream.on('data', (chunk) => {
    if (size >= stderr_limit) return;
    chunks.push(chunk);
    size += chunk.length;
  });
  return () => Buffer.concat(chunks).toString('utf8').trim();
}

function close_pipes_after_exit(child) {
  child.on('exit', () => {
    setTimeout(() => {
      child.stdout.destroy();
      child.stderr.destroy();
    }, pipe_grace_ms).unref();
  });
}

function describe_status(status) {
  // Windows reports crashes as NTSTATUS values, which read best in hex.
  return status > 0xffff ? `${status} (0x${status.toString(16).toUpperCase()})` : String(status);
}

/**
 * Runs the foreground probe once and resolves to its answer: the lower-cased file name of the
 * executable that owns the foreground window, e.g. 'editor.exe', or '' when there is none.
 *
 * options: exe (path of tarvel_foreground.exe), launcher (array of words to run it through),
 * env, cwd, timeoutMs (default 10000; the probe never waits, so this only catches a broken system).
 * Rejects with a HelperError carrying status, signal and stderr.
 */
function foreground(options = {}) {
  const exe = options.exe ?? path.join(default_dist, `${probe_name}.exe`);
  const timeout_ms = options.timeoutMs ?? 10000;
  return new Promise((resolve, reject) => {
    const child = spawn_helper(exe, [], options);
    const stdout = [];
    child.stdout.on('data', (chunk) => stdout.push(chunk));
    const stderr = collect_stderr(child.stderr);
    let settled = false;
    let timed_out = false;
    const settle = (fn, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      fn(value);
    };
    const timer = setTimeout(() => {
      timed_out = true;
      child.kill();
    }, timeout_ms);
    close_pipes_after_exit(child);
    child.on('error', (e) =>
      settle(reject, new HelperError(`cannot start ${probe_name} (${exe}): ${e.message}`, { program: probe_name, cause: e })));
    // 'close' comes after the process has ended and both pipes have been read to their end.
    child.on('close', (status, signal) => {
      const text = stderr();
      const details = { program: probe_name, status, signal, stderr: text };
      if (status === 0) return settle(resolve, Buffer.concat(stdout).toString('utf8'));
      if (timed_out)
        return settle(reject, new HelperError(`${probe_name} did not finish within ${timeout_ms} ms and was terminated`, details));
      if (status === 2)
        return settle(reject, new HelperError(`${probe_name} ended abnormally (exit status 2): ${text || 'no diagnostic on standard error'}`, details));
      const how = status === null ? `was ended by signal ${signal}` : `exited with unexpected status ${describe_status(status)}`;
      settle(reject, new HelperError(`${probe_name} ${how}${text ? `: ${text}` : ''}`, details));
    });
  });
}

/**
 * The running key watcher. Events:
 *   'down', 'up'   the key went down / came up (the first event is always 'down')
 *   'error' (err)  a HelperError: it could not start, rejected its argument (status 2 or 3),
 *                  ended abnormally (status 2 with a diagnostic) or ended when nobody stopped it
 *   'exit' ({status, signal})  the process has ended, for whatever reason; always the last event
 * Like any EventEmitter, it throws when 'error' is emitted with no listener: attach one.
 */
class KeyWatcher extends EventEmitter {
  constructor(argument, options) {
    super();
    this.exe = options.exe ?? path.join(default_dist, `${watcher_name}.exe`);
    this.argument = argument;
    this.isDown = false;
    this.exited = false;
    this.stopping = false;
    this.kill_grace_ms = options.killGraceMs ?? 2000;
    this.child = spawn_helper(this.exe, argument === undefined ? [] : [argument], options);
    this.pid = this.child.pid;
    this.exit_info = new Promise((resolve) => {
      this.resolve_exit = resolve;
    });
    this.stderr = collect_stderr(this.child.stderr);
    this.spawn_error = null;

    readline.createInterface({ input: this.child.stdout, crlfDelay: Infinity }).on('line', (line) => this.on_line(line));
    close_pipes_after_exit(this.child);
    this.child.on('error', (e) => this.on_spawn_error(e));
    this.child.on('exit', (status, signal) => this.on_exit(status, signal));
    this.child.on('close', (status, signal) => this.on_close(status, signal));
  }

  on_line(line) {
    if (this.stopping) return;
    if (line === 'DOWN' || line === 'UP') {
      this.isDown = line === 'DOWN';
      this.emit(this.isDown ? 'down' : 'up');
      return;
    }
    this.emit('error', new HelperError(`${watcher_name} wrote an unexpected line: ${JSON.stringify(line)}`, { program: watcher_name }));
  }

  on_spawn_error(e) {
    // Also raised by a kill that fails; only a failed start matters here.
    if (this.pid !== undefined && this.spawn_error === null) return;
    this.spawn_error = e;
    this.emit('error', new HelperError(`cannot start ${watcher_name} (${this.exe}): ${e.message}`, { program: watcher_name, cause: e }));
    this.finish(null, null);
  }

  on_exit(status, signal) {
    this.exited = true;
    clearTimeout(this.kill_timer);
    if (this.stopping) {
      // The process has ended; what is left in the pipes is of no interest any more.
      this.child.stdout.destroy();
      this.child.stderr.destroy();
    }
  }

  on_close(status, signal) {
    if (this.spawn_error) return;
    if (!this.stopping) this.emit('error', this.error_for(status, signal));
    this.finish(status, signal);
  }

  error_for(status, signal) {
    const stderr = this.stderr();
    const details = { program: watcher_name, status, signal, stderr };
    if (status === 2 && stderr)
      return new HelperError(`${watcher_name} ended abnormally (exit status 2): ${stderr}`, details);
    if (status === 2)
      return new HelperError(`${watcher_name} was started without a key code argument (exit status 2)`, details);
    if (status === 3)
      return new HelperError(
        `${watcher_name} rejected its argument ${JSON.stringify(this.argument)}: not a key code from 1 to 255 (exit status 3)`,
        details);
    const how = status === null ? `by signal ${signal}` : `with status ${describe_status(status)}`;
    return new HelperError(`${watcher_name} ended unexpectedly ${how}; it only ends when stopped${stderr ? `: ${stderr}` : ''}`, details);
  }

  finish(status, signal) {
    this.exited = true;
    const info = { status, signal };
    this.resolve_exit(info);
    this.emit('exit', info);
  }

  /**
   * Ends the watcher and resolves to {status, signal} once the process has exited. Closing its
   * pipe would not end it: it is terminated (TerminateProcess on Windows; SIGTERM, then SIGKILL
   * after killGraceMs, through a launcher elsewhere). Safe to call more than once.
   */
  stop() {
    this.stopping = true;
    if (!this.exited && this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill();
      if (process.platform !== 'win32' && !this.kill_timer)
        this.kill_timer = setTimeout(() => this.child.kill('SIGKILL'), this.kill_grace_ms);
    }
    return this.exit_info;
  }
}

/**
 * Starts the key watcher for one virtual-key code (an integer from 1 to 255) and returns its
 * KeyWatcher. Throws a RangeError for any other code before anything is started; the program
 * checks its argument again and says so with exit status 3.
 *
 * options: exe (path of zol_ptt_hook.exe), launcher, env, cwd, killGraceMs, and skipValidation,
 * which passes `vk` to the program as it is (no argument at all when it is undefined); for tests.
 */
function watchKey(vk, options = {}) {
  if (!options.skipValidation && !(Number.isInteger(vk) && vk >= 1 && vk <= 255))
    throw new RangeError(`a virtual-key code is an integer from 1 to 255, not ${String(vk)}`);
  return new KeyWatcher(vk === undefined ? undefined : String(vk), options);
}

module.exports = { foreground, watchKey, KeyWatcher, HelperError };
