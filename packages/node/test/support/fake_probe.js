// Stand-in for the probe where a test needs a run of a known length and answer: after
// FAKE_PROBE_MS ms it prints FAKE_PROBE_ANSWER (default probe.exe; <cwd> prints the name of its
// working directory) with no line end, and exits 0.
'use strict';

const path = require('node:path');

const answer = process.env.FAKE_PROBE_ANSWER ?? 'probe.exe';
setTimeout(() => process.stdout.write(answer === '<cwd>' ? path.basename(process.cwd()) : answer),
  Number(process.env.FAKE_PROBE_MS ?? 0));
