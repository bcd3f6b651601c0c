// Writes every js, ts and json block of the given Markdown files, exactly as written, into a
// folder of its own under <out>, under the file name its fence gives ("```js app.cjs"), and lists
// them in <out>/blocks.json. A block of these languages without a file name is an error.
// Usage: node extract_blocks.js <out> <file.md>...
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const [out, ...sources] = process.argv.slice(2);
const blocks = [];
const problems = [];
for (const source of sources) {
  const lines = fs.readFileSync(source, 'utf8').split('\n');
  for (let i = 0; i < lines.length; i++) {
    // A fence may be indented, as in a list item; the indent is not part of the code.
    const open = /^( *)```(\w+)(?:\s+(\S+))?\s*$/.exec(lines[i]);
    if (!open) continue;
    const start = i + 1;
    let end = start;
    while (end < lines.length && !/^ *```\s*$/.test(lines[end])) end++;
    const [, indent, lang, name] = open;
    i = end;
    if (!['js', 'ts', 'json'].includes(lang)) continue;
    const where = `${path.basename(source)}:${start}`;
    if (!name) {
      problems.push(`${where}: a ${lang} block names no file`);
      continue;
    }
    const dir = `${blocks.length + 1}-${path.basename(source, '.md').toLowerCase()}-${start}`;
    fs.mkdirSync(path.join(out, dir), { recursive: true });
    const code = lines.slice(start, end).map((line) => (line.startsWith(indent) ? line.slice(indent.length) : line));
    fs.writeFileSync(path.join(out, dir, name), code.join('\n') + '\n');
    blocks.push({ where, lang, name, dir });
  }
}
fs.writeFileSync(path.join(out, 'blocks.json'), JSON.stringify(blocks, null, 2));
for (const p of problems) console.log(p);
process.exitCode = problems.length ? 1 : 0;
