// An ES module app: one probe, then push-to-talk on F24 until the first release.
import { foreground, watchKey } from 'desktop-native-helpers';

console.log(`foreground: ${await foreground()}`);
const ptt = watchKey(0x87);
ptt.on('down', () => console.log('down'));
ptt.on('up', ({ fromKey }) => {
  console.log(`up fromKey=${fromKey}`);
  ptt.stop();
});
ptt.on('exit', ({ error }) => console.log(`exit ${error ? error.code : 'stopped'}`));
console.log('watching');
