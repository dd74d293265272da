// Runs the browser tests with node's test runner. Exits 77 (reported as
// skipped by CTest) when Chromium or the installed npm packages are missing.
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));
const chromium = process.env.MERVO_CHROMIUM || '/usr/bin/chromium';

if (!fs.existsSync(chromium)) {
  console.log(`browser tests skipped: no Chromium at ${chromium}`);
  process.exit(SKIP);
}
if (!fs.existsSync(path.join(here, 'node_modules', 'playwright-core', 'package.json'))) {
  console.log('browser tests skipped: run "npm install" in tests/browser first');
  process.exit(SKIP);
}

const files = process.argv.slice(2).length
  ? process.argv.slice(2)
  : fs.readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort();
const run = spawnSync(process.execPath, ['--test', '--test-concurrency=1', '--test-reporter=tap', ...files], { cwd: here, stdio: 'inherit' });
process.exit(run.status ?? 1);
