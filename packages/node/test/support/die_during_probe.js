// A parent that dies during a probe: it calls foreground() (through the launcher words that follow
// its first argument, if any), writes the pid of the process that the client started to the file
// named by its first argument, and then ends itself by TerminateProcess, as a crash would, so that
// none of its code runs after the start.
// Usage: <runtime> die_during_probe.js <file> [launcher words...]
'use strict';

const child_process = require('node:child_process');
const fs = require('node:fs');
const { client } = require('./env');

const [file, ...launcher] = process.argv.slice(2);

// The client starts the probe through child_process.spawn, in Deno through Deno.Command.
let pid;
if (typeof Deno === 'object') {
  const Command = Deno.Command;
  Deno.Command = class extends Command {
    spawn() {
      const proc = super.spawn();
      pid = proc.pid;
      return proc;
    }
  };
} else {
  const spawn = child_process.spawn;
  child_process.spawn = (...args) => {
    const child = spawn(...args);
    pid = child.pid;
    return child;
  };
}
client.foreground({ launcher }).catch(() => {});
// Whole or not at all: the test polls for the file.
fs.writeFileSync(`${file}.tmp`, `${pid}\n`);
fs.renameSync(`${file}.tmp`, file);
process.kill(process.pid, 'SIGKILL');
