// A reporter for node --test that prints the lines the script suites print, one per test:
// "PASS <prefix>-<name>" or "FAIL <prefix>-<name>: <why>", the name lower-cased with each run of
// other characters than a-z and 0-9 made one '-'. TEST_LINES_PREFIX is the prefix (default node).
// Usage: node --test --test-reporter=./packages/node/test/support/lines_reporter.mjs <files>
const prefix = process.env.TEST_LINES_PREFIX ?? 'node';
// The first lines of an assertion's message say what failed; its diff can run to pages.
const REASON_LIMIT = 300;

function lineName(name) {
  return `${prefix}-${name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '')}`;
}

function reasonOf(error) {
  // The runner wraps what the test threw in an ERR_TEST_FAILURE, as its cause.
  const thrown = error?.cause ?? error;
  const text = String(thrown instanceof Error ? thrown.message : thrown ?? '').replace(/\s+/g, ' ').trim();
  return text.slice(0, REASON_LIMIT) || 'no reason given';
}

export default async function* lines(source) {
  for await (const { type, data } of source) {
    if (type === 'test:pass') {
      // A test that did not run has not passed.
      if (data.skip !== undefined && data.skip !== false) yield `FAIL ${lineName(data.name)}: skipped\n`;
      else if (data.todo !== undefined && data.todo !== false) yield `FAIL ${lineName(data.name)}: marked todo\n`;
      else yield `PASS ${lineName(data.name)}\n`;
    } else if (type === 'test:fail') {
      // A parent fails with its subtest; the subtest's own line counts it once.
      if (data.details?.error?.failureType === 'subtestsFailed') continue;
      yield `FAIL ${lineName(data.name)}: ${reasonOf(data.details?.error)}\n`;
    }
  }
}
