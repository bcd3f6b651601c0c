// Every row of the table of end cases that all the clients' tests read (tests/fixtures/end_cases.tsv),
// through the client's own runs: a stand-in child writes the row's output and ends with its status.
// In the Windows node.exe and in Linux Node alike.
'use strict';

const assert = require('node:assert/strict');
const child_process = require('node:child_process');
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { PassThrough } = require('node:stream');
const test = require('node:test');

const { client } = require('./support/env');
const { foreground, watchKey } = client;

// The table: one object of column to raw field per row.
function endCases() {
  const lines = fs.readFileSync(path.join(__dirname, '..', '..', '..', 'tests', 'fixtures', 'end_cases.tsv'), 'ascii')
    .split('\n').filter((line) => line !== '' && !line.startsWith('#'));
  const header = lines[0].split('\t');
  return lines.slice(1).map((line) => {
    const fields = line.split('\t');
    assert.equal(fields.length, header.length, line);
    return Object.fromEntries(header.map((name, i) => [name, fields[i]]));
  });
}

// A field's bytes: \t \n \r \\ and \xHH stand for themselves.
function unescape(field) {
  const bytes = [];
  for (let i = 0; i < field.length; i++) {
    if (field[i] !== '\\') bytes.push(field.charCodeAt(i));
    else if (field[i + 1] !== 'x') bytes.push({ t: 9, n: 10, r: 13, '\\': 92 }[field[++i]]);
    else {
      bytes.push(parseInt(field.slice(i + 2, i + 4), 16));
      i += 3;
    }
  }
  return Buffer.from(bytes);
}

const text = (field) => unescape(field).toString('utf8');
const list = (field) => field.split('|').filter((part) => part !== '').map(text);

// The table's kinds as this package's codes.
const CODES = { abnormal: 'ERR_HELPER_ABNORMAL', 'no-argument': 'ERR_HELPER_NO_ARGUMENT', 'bad-key': 'ERR_HELPER_BAD_KEY', ended: 'ERR_HELPER_ENDED' };

// While it is in place, every spawn gives a child that writes the row's output and ends with its status.
function standIn(row) {
  const real = child_process.spawn;
  const status = Number(row.status);
  child_process.spawn = () => {
    const child = Object.assign(new EventEmitter(), { pid: 4242, exitCode: null, signalCode: null, kill: () => true });
    child.stdout = new PassThrough();
    child.stderr = new PassThrough();
    let open = 2;
    const ended = () => {
      if (--open > 0) return;
      child.exitCode = status;
      child.emit('exit', status, null);
      // As a real child's: 'close' once both pipes have been read to their end.
      setImmediate(() => child.emit('close', status, null));
    };
    child.stdout.on('end', ended);
    child.stderr.on('end', ended);
    setImmediate(() => {
      child.stdout.end(unescape(row.stdout));
      child.stderr.end(unescape(row.stderr));
    });
    return child;
  };
  return () => (child_process.spawn = real);
}

// The call's answer, or its error and, for the watcher, the events before it and whether a restart followed.
async function runOf(row) {
  const options = { exe: `${row.program}.exe`, launcher: ['stand-in'] };
  if (row.program === 'probe') return foreground(options).then((answer) => ({ answer }), (error) => ({ error, events: [], restarted: false }));
  // A restart waits far longer than the test: its event is enough, then stop() cancels it.
  const w = watchKey(65, { ...options, restart: { initialDelayMs: 600000 } });
  const got = { error: null, events: [], restarted: false };
  w.on('down', () => got.events.push('down'));
  w.on('up', ({ fromKey }) => got.events.push(fromKey ? 'up' : 'final-up'));
  w.on('error', (e) => {
    if (e.code === 'ERR_HELPER_OUTPUT') got.events.push('output');
    else if (got.error === null) got.error = e;
    else got.events.push(`a second error ${e.code}`);
  });
  w.on('restart', () => {
    got.restarted = true;
    w.stop();
  });
  await new Promise((resolve) => w.on('exit', resolve));
  return got;
}

test('every end case of the shared table', async (t) => {
  const rows = endCases();
  assert.deepEqual(new Set(rows.map((row) => row.program)), new Set(['probe', 'watcher']));
  for (const row of rows) {
    await t.test(`${row.program}/${row.case}`, async () => {
      const restore = standIn(row);
      let got;
      try {
        got = await runOf(row);
      } finally {
        restore();
      }
      if (row.kind === 'answer') return assert.deepEqual(got, { answer: text(row.answer) });
      const { error } = got;
      assert.ok(error, `the answer ${JSON.stringify(got.answer)} where the table has ${row.kind}`);
      assert.equal(error.code, CODES[row.kind], error.message);
      assert.equal(error.status, Number(row.status));
      assert.equal(error.diagnostic, text(row.diagnostic));
      assert.equal(got.events.join(' '), row.events);
      assert.equal(got.restarted, row.restart === 'yes', `restart after ${error.message}`);
      for (const part of list(row.message_has)) assert.ok(error.message.includes(part), `${JSON.stringify(error.message)} lacks ${JSON.stringify(part)}`);
      for (const part of list(row.message_lacks)) assert.ok(!error.message.includes(part), `${JSON.stringify(error.message)} has ${JSON.stringify(part)}`);
    });
  }
});
