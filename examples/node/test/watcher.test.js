// The watcher client against the real zol_ptt_hook.exe: it runs until stopped and is then gone, its
// exit statuses become errors that say why, and its lines become events as they arrive.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const test = require('node:test');

const { watchKey, HelperError } = require('..');
const { watcher, under_wine, idle_key, without_user32, sleep, is_running, record } = require('../test_support/support');

test('the watcher runs until stopped, and stop() resolves once it is gone', { timeout: 30000 }, async () => {
  const w = watchKey(idle_key, watcher);
  const { events, exited } = record(w);
  try {
    await sleep(1500);
    assert.equal(w.exited, false, 'the watcher ended by itself');
    assert.ok(is_running(w.pid));
  } finally {
    const info = await w.stop();
    assert.equal(info.status === 0, false, 'a terminated watcher does not report success');
  }
  assert.equal(is_running(w.pid), false, `process ${w.pid} is still there`);
  await exited;
  assert.deepEqual(events, []);
  assert.deepEqual(await w.stop(), await exited, 'a second stop() gives the same exit');
});

test('closing its standard output does not end the watcher', { timeout: 30000 }, async () => {
  const w = watchKey(idle_key, watcher);
  const { events } = record(w);
  try {
    await sleep(500);
    w.child.stdout.destroy();
    await sleep(1000);
    assert.equal(w.exited, false);
    assert.ok(is_running(w.pid));
  } finally {
    await w.stop();
  }
  assert.equal(is_running(w.pid), false);
  assert.deepEqual(events, []);
});

const refusals = [
  { name: 'no argument', vk: undefined, status: 2, message: /started without a key code argument \(exit status 2\)/ },
  { name: 'key code 256', vk: 256, status: 3, message: /argument "256": not a key code from 1 to 255 \(exit status 3\)/ },
  { name: 'key code 0', vk: 0, status: 3, message: /argument "0": not a key code/ },
  { name: 'hex 0x41', vk: '0x41', status: 3, message: /argument "0x41": not a key code/ },
];
for (const c of refusals) {
  test(`the program's refusal becomes an error: ${c.name}`, { timeout: 30000 }, async () => {
    const w = watchKey(c.vk, { ...watcher, skipValidation: true });
    const { events, exited } = record(w);
    const info = await exited;
    assert.equal(info.status, c.status);
    assert.equal(events.length, 1, `events: ${events}`);
    assert.ok(events[0] instanceof HelperError);
    assert.equal(events[0].status, c.status);
    assert.match(events[0].message, c.message);
    assert.equal(is_running(w.pid), false);
  });
}

test('an abnormal end becomes an error with the diagnostic', { skip: !under_wine && 'needs Wine to take user32.dll away', timeout: 30000 }, async () => {
  const w = watchKey(idle_key, { ...watcher, ...without_user32 });
  const { events, exited } = record(w);
  assert.equal((await exited).status, 2);
  assert.equal(events.length, 1);
  assert.match(events[0].message, /ended abnormally \(exit status 2\): .*user32\.dll/i);
});

test('key codes outside 1..255 are refused before anything starts', () => {
  for (const vk of [0, 256, -1, 1.5, '65', NaN, undefined, null]) {
    assert.throws(() => watchKey(vk, { ...watcher, launcher: ['/nonexistent/launcher'] }), RangeError, String(vk));
  }
});

// Nothing presses a key here, so a stand-in writes the lines, one of them split across two reads.
test('lines become down/up events as they arrive, split lines included', { timeout: 30000 }, async () => {
  const fake = path.join(__dirname, '..', 'test_support', 'fake_watcher.js');
  const w = watchKey(idle_key, { exe: fake, launcher: [process.execPath] });
  const { events, exited } = record(w);
  try {
    while (events.length < 3 && !w.exited) await sleep(20);
    assert.deepEqual(events, ['down', 'up', 'down']);
    assert.equal(w.isDown, true);
  } finally {
    await w.stop();
  }
  await exited;
  assert.deepEqual(events, ['down', 'up', 'down']);
});
