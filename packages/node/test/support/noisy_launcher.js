// A launcher that writes a line of its own on standard error before it runs the program, as Wine
// does ("wine32 is missing").
'use strict';

const { spawnSync } = require('node:child_process');

process.stderr.write('it looks like wine32 is missing, you should install it.\n');
const r = spawnSync(process.argv[2], process.argv.slice(3), { stdio: 'inherit', windowsHide: true });
process.exitCode = r.status ?? 1;
