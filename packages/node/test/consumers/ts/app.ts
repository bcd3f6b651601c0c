// A TypeScript app (tsc --strict): one probe, then push-to-talk on F24 until the first release.
import { foreground, watchKey, HelperError, type ExitInfo, type UpEvent } from 'desktop-native-helpers';

const name: string = await foreground({ timeoutMs: 5000 });
console.log(`foreground: ${name}`);
const ptt = watchKey(0x87, { restart: { maxAttempts: 3 } });
ptt.on('down', () => console.log('down'));
ptt.on('up', ({ fromKey }: UpEvent) => {
  console.log(`up fromKey=${fromKey}`);
  void ptt.stop();
});
ptt.on('error', (e: HelperError) => console.log(`error ${e.code} ${e.status} ${e.diagnostic}`));
ptt.on('exit', ({ error }: ExitInfo) => console.log(`exit ${error ? error.code : 'stopped'}`));
console.log('watching');
