// Stand-in for the watcher where a test needs lines split across reads: writes the lines of a
// press, a release and a press in pieces that split a line, then idles.
'use strict';

const pieces = ['DO', 'WN\nU', 'P\n', 'DOWN\n'];
let next = 0;
const timer = setInterval(() => {
  if (next < pieces.length) process.stdout.write(pieces[next++]);
}, 50);
timer.ref();
