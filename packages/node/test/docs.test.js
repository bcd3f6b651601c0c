// Every js, ts and json block of the package README and the integration guide, exactly as written
// (support/extract_blocks.js put them in HELPERS_DOCS, next to an install of the tarball; tsc has
// compiled the ts ones). Programs run in a node.exe of their own while V is pressed and released;
// packaging settings must select the programs of the installed package.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');

const { drive, startWindow } = require('./support/drive');

const docs = process.env.HELPERS_DOCS;
const blocks = docs ? JSON.parse(fs.readFileSync(path.join(docs, 'blocks.json'), 'utf8')) : [];
const programs = ['bin/tarvel_foreground.exe', 'bin/zol_ptt_hook.exe'].map((f) => `node_modules/desktop-native-helpers/${f}`);
const others = ['index.js', 'package.json'].map((f) => `node_modules/desktop-native-helpers/${f}`);

function selectsThePrograms(patterns, root) {
  const matches = (file) => patterns.some((p) => path.posix.matchesGlob(`${root}${file}`, p));
  for (const f of programs) assert.ok(matches(f), `${f} is not unpacked by ${patterns}`);
  for (const f of others) assert.ok(!matches(f), `${f} would be unpacked too`);
}

const settings = {
  // electron-builder: globs relative to the app folder.
  'package.json': (file) => selectsThePrograms(JSON.parse(fs.readFileSync(file, 'utf8')).build.asarUnpack, ''),
  // Forge hands asar.unpack to the archiver, which matches it against full paths.
  'forge.config.js': (file) => selectsThePrograms([require(file).packagerConfig.asar.unpack], '/home/dev/app/'),
};

test('documentation blocks', async (t) => {
  assert.ok(blocks.length > 0, 'HELPERS_DOCS holds no blocks');
  const endWindow = await startWindow();
  try {
    for (const b of blocks) {
      await t.test(`${b.where} ${b.name}`, async () => {
        const file = path.join(docs, b.dir, b.name);
        if (settings[b.name]) return settings[b.name](file);
        assert.ok(b.lang !== 'json', `no check for a json block named ${b.name}`);
        const run = b.lang === 'ts' ? b.name.replace(/\.ts$/, '.js') : b.name;
        const r = await drive(run, { cwd: path.dirname(file), vk: 0x56 });
        assert.equal(r.stderr, '', `stdout: ${r.stdout}`);
        assert.equal(r.status, 0);
      });
    }
  } finally {
    endWindow();
  }
});
