// The probe client against the real tarvel_foreground.exe: its answer, an abnormal end, a failed start.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const test = require('node:test');

const { foreground, HelperError } = require('..');
const { probe, under_wine, without_user32 } = require('../test_support/support');

test('the probe resolves to a bare lower-cased file name, or to nothing', { timeout: 30000 }, async () => {
  const answer = await foreground(probe);
  assert.equal(typeof answer, 'string');
  // Under a fresh Wine desktop this is explorer.exe or, with no foreground window, ''.
  assert.doesNotMatch(answer, /[\r\n]/);
  assert.doesNotMatch(answer, /[\\/]/);
  assert.equal(answer, answer.trim());
  assert.equal(answer, answer.toLowerCase());
});

test('an abnormal end rejects with status 2 and the diagnostic', { skip: !under_wine && 'needs Wine to take user32.dll away', timeout: 30000 }, async () => {
  const err = await foreground({ ...probe, ...without_user32 }).then(
    () => assert.fail('the probe resolved'),
    (e) => e);
  assert.ok(err instanceof HelperError);
  assert.equal(err.status, 2);
  assert.match(err.stderr, /user32\.dll/i);
  assert.match(err.message, /ended abnormally \(exit status 2\): .*user32\.dll/i);
});

test('a program that cannot be started rejects and says which', async () => {
  const missing = path.join(__dirname, 'no_such_dir', 'tarvel_foreground.exe');
  await assert.rejects(foreground({ exe: missing, launcher: [] }), (e) => {
    assert.ok(e instanceof HelperError);
    assert.match(e.message, /cannot start tarvel_foreground/);
    assert.ok(e.message.includes(missing));
    return true;
  });
});
