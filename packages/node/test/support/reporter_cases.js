// Cases for lines_reporter.mjs, failing ones included on purpose; tests/node.sh runs them and
// compares the lines. Not one of the package's tests.
'use strict';

const test = require('node:test');

test('passes', () => {});
test('fails', () => {
  throw new Error('first line\n  second line');
});
test.skip('is skipped', () => {});
test('a parent', async (t) => {
  await t.test('its subtest that passes', () => {});
  await t.test('its subtest that fails', () => {
    throw new Error('the subtest failed');
  });
});
test("Names: upper case, symbols & 'quotes', #1", () => {});
