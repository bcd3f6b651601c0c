// A CommonJS app: one probe, then push-to-talk on F24 until the first release.
const { foreground, watchKey } = require('desktop-native-helpers');

(async () => {
  console.log(`foreground: ${await foreground()}`);
  const ptt = watchKey(0x87);
  ptt.on('down', () => console.log('down'));
  ptt.on('up', ({ fromKey }) => {
    console.log(`up fromKey=${fromKey}`);
    ptt.stop();
  });
  ptt.on('exit', ({ error }) => console.log(`exit ${error ? error.code : 'stopped'}`));
  console.log('watching');
})();
