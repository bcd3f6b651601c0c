// Apps that installed the tarball, as users write them: CommonJS, ESM, and TypeScript compiled with
// tsc --strict. Each asks the probe with a real window in the foreground, then watches F24 while a
// separate program presses and releases it. HELPERS_APPS is the folder the apps were installed in.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const test = require('node:test');

const { drive, startWindow } = require('./support/drive');

const apps = process.env.HELPERS_APPS;
const expected = ['foreground: notepad.exe', 'watching', 'down', 'up fromKey=true', 'exit stopped', ''];

test('consumer apps', async (t) => {
  assert.ok(apps, 'HELPERS_APPS names the folder of the installed apps');
  const endWindow = await startWindow();
  try {
    for (const app of ['cjs', 'esm', 'ts']) {
      await t.test(`${app} app: the probe names the window, the watcher goes down and up`, async () => {
        const r = await drive('app.js', { cwd: path.join(apps, app), vk: 0x87, trigger: 'watching' });
        assert.equal(r.stderr, '');
        assert.deepEqual(r.stdout.split('\n'), expected);
        assert.equal(r.status, 0);
      });
    }
  } finally {
    endWindow();
  }
});
