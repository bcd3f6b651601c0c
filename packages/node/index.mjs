// The ESM entry point: the same objects as the CommonJS one, so both formats share one probe queue.
import client from './index.js';

export const { foreground, watchKey, KeyWatcher, HelperError, AbortError, helperPath, asarUnpackedPath } = client;
export default client;
