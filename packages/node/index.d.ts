// Self-contained: no @types/node needed; Node's own objects fit these shapes.

/** What an AbortSignal offers that the client uses; Node's and the DOM's AbortSignal fit. */
export interface AbortSignalLike {
  readonly aborted: boolean;
  readonly reason?: unknown;
  addEventListener(type: 'abort', listener: () => void, options?: { once?: boolean }): void;
  removeEventListener(type: 'abort', listener: () => void): void;
}

/** The two programs in the package. */
export type HelperProgram = 'tarvel_foreground' | 'zol_ptt_hook';

/** What kind of failure a HelperError reports. */
export type HelperErrorCode =
  /** The program could not be started (missing file, no permission, bad cwd). */
  | 'ERR_HELPER_START'
  /** This system cannot run the programs and no launcher was given. */
  | 'ERR_HELPER_PLATFORM'
  /** Exit status 2 with the program's own diagnostic: a system library or procedure is missing. */
  | 'ERR_HELPER_ABNORMAL'
  /** Watcher: exit status 2 without a diagnostic, started with no argument. */
  | 'ERR_HELPER_NO_ARGUMENT'
  /** Watcher: not a key code from 1 to 255 (refused before the start, or exit status 3). */
  | 'ERR_HELPER_BAD_KEY'
  /** Ended in a way it never does by itself: terminated by someone else, crashed, another status. */
  | 'ERR_HELPER_ENDED'
  /** Probe: no answer within the call's timeoutMs. */
  | 'ERR_HELPER_TIMEOUT'
  /** Watcher: wrote a line other than DOWN or UP in turn. */
  | 'ERR_HELPER_OUTPUT';

export interface HelperErrorDetails {
  code?: HelperErrorCode;
  program?: HelperProgram;
  status?: number | null;
  signal?: string | null;
  stderr?: string;
  diagnostic?: string;
  cause?: unknown;
}

/** A failure of one of the programs. */
export declare class HelperError extends Error {
  constructor(message: string, details?: HelperErrorDetails);
  readonly name: 'HelperError';
  readonly code: HelperErrorCode;
  readonly program: HelperProgram;
  /** The exit status, or null when the process did not exit by itself (or never started). */
  readonly status: number | null;
  /** The signal that ended it, where the system reports one. */
  readonly signal: string | null;
  /** All of standard error, trimmed (a launcher such as Wine may add lines of its own). */
  readonly stderr: string;
  /** The program's own diagnostic line, or '' when it wrote none. */
  readonly diagnostic: string;
}

/** The rejection of a call whose AbortSignal was aborted; `cause` is the signal's reason. */
export declare class AbortError extends Error {
  constructor(message?: string, options?: { cause?: unknown });
  readonly name: 'AbortError';
  readonly code: 'ABORT_ERR';
}

/** Options that both programs take. */
export interface HelperOptions {
  /** Path of the program; default: helperPath() of the program. */
  exe?: string;
  /** Words to start the program through, e.g. ['wine'] off Windows; default none. */
  launcher?: string[];
  /** Environment of the program; default that of this process. */
  env?: Record<string, string | undefined>;
  /** Working directory of the program. */
  cwd?: string;
}

export interface ForegroundOptions extends HelperOptions {
  /** How long this call waits for its answer, counted from the call, before it rejects with ERR_HELPER_TIMEOUT; default 10000. */
  timeoutMs?: number;
  /** Rejects this call with an AbortError. */
  signal?: AbortSignalLike;
  /** Off Windows only: how long after SIGTERM a terminated run's launcher gets SIGKILL; a shared run waits the longest among its calls. Default 2000. */
  killGraceMs?: number;
}

/**
 * Runs the foreground probe and resolves to the lower-cased file name of the executable that owns
 * the foreground window, e.g. 'editor.exe', or '' when there is none. At most one run per program
 * path at a time: a call made while one runs shares a later run with the calls of the same
 * launcher, env and cwd. Each call keeps its own timeoutMs and signal; a run is terminated only
 * when no call waits for it any more. Rejects with a HelperError or an AbortError.
 */
export declare function foreground(options?: ForegroundOptions): Promise<string>;

export interface RestartOptions {
  /** Wait before the first restart; doubled for each further one; default 500. */
  initialDelayMs?: number;
  /** The longest wait between restarts; default 30000. */
  maxDelayMs?: number;
  /** Restarts in a row before giving up; default unlimited. A run of 30 s or more starts the count again. */
  maxAttempts?: number;
}

export interface WatchKeyOptions extends HelperOptions {
  /** Start the watcher again when it ends unexpectedly (ERR_HELPER_ENDED, ERR_HELPER_ABNORMAL); never after a failed start, a refused key or stop(). Default false. */
  restart?: boolean | RestartOptions;
  /** Stops the watcher when aborted, as stop() does. */
  signal?: AbortSignalLike;
  /** Off Windows only: how long after SIGTERM stop() sends SIGKILL to the launcher; default 2000. */
  killGraceMs?: number;
  /** Passes vk to the program unchecked (no argument when undefined), so that the program's own check answers. */
  skipValidation?: boolean;
}

export interface UpEvent {
  /** true when the key came up; false for the final 'up' of a watcher that ended while the key was down. */
  fromKey: boolean;
}

export interface ExitInfo {
  /** Exit status of the last run, or null. */
  status: number | null;
  /** Signal that ended the last run, or null. */
  signal: string | null;
  /** Why it ended, or null when stop() or the AbortSignal ended it. */
  error: HelperError | null;
}

export interface RestartEvent {
  /** 1 for the first restart in a row, and so on. */
  attempt: number;
  /** The wait before this restart. */
  delayMs: number;
  /** Why the previous run ended. */
  error: HelperError;
}

export interface KeyWatcherEvents {
  down: [];
  up: [event: UpEvent];
  error: [error: HelperError];
  restart: [event: RestartEvent];
  exit: [info: ExitInfo];
}

/**
 * A running key watcher, a Node EventEmitter. Events: 'down'; 'up' ({ fromKey }); 'error' (HelperError), never thrown
 * when nobody listens; 'restart' ({ attempt, delayMs, error }); 'exit' (ExitInfo), once and last.
 */
export declare class KeyWatcher {
  /** The same as watchKey(vk, options). */
  constructor(vk: number, options?: WatchKeyOptions);
  /** The key code it watches. */
  readonly vk: number;
  /** Path of the program. */
  readonly exe: string;
  /** Whether the last event was 'down'. */
  readonly isDown: boolean;
  /** Process id of the running program, or undefined. */
  readonly pid: number | undefined;
  /** True once 'exit' has been emitted. */
  readonly exited: boolean;
  /** Restarts in a row so far. */
  readonly attempt: number;
  /** Ends the watcher and resolves once its process has exited; safe to call more than once. */
  stop(): Promise<ExitInfo>;

  on<K extends keyof KeyWatcherEvents>(event: K, listener: (...args: KeyWatcherEvents[K]) => void): this;
  once<K extends keyof KeyWatcherEvents>(event: K, listener: (...args: KeyWatcherEvents[K]) => void): this;
  off<K extends keyof KeyWatcherEvents>(event: K, listener: (...args: KeyWatcherEvents[K]) => void): this;
  addListener<K extends keyof KeyWatcherEvents>(event: K, listener: (...args: KeyWatcherEvents[K]) => void): this;
  removeListener<K extends keyof KeyWatcherEvents>(event: K, listener: (...args: KeyWatcherEvents[K]) => void): this;
  emit<K extends keyof KeyWatcherEvents>(event: K, ...args: KeyWatcherEvents[K]): boolean;
  removeAllListeners(event?: keyof KeyWatcherEvents): this;
  listenerCount(event: keyof KeyWatcherEvents): number;
}

/**
 * Starts the watcher for one virtual-key code, an integer from 1 to 255. Never throws: a refused
 * code ends the watcher at once with an ERR_HELPER_BAD_KEY error.
 */
export declare function watchKey(vk: number, options?: WatchKeyOptions): KeyWatcher;

/**
 * Where a program of the package is: in `dir` (default: the package's bin folder, with an
 * app.asar segment made app.asar.unpacked), under `arch` when a build for it is there, else x64.
 */
export declare function helperPath(program: HelperProgram, options?: { arch?: string; dir?: string }): string;

/** The path with each app.asar segment made app.asar.unpacked; other paths unchanged. */
export declare function asarUnpackedPath(path: string): string;
