// The main job end to end: scripts/run.sh starts the directory and the pads
// "alice" and "bob"; two browser pages sign up on the two printed addresses,
// find each other and chat both ways; Ctrl-C (SIGINT to the script's process
// group) stops it, and nothing it started is left running.
//
// The script runs from a scratch copy of the tree's layout whose build/release
// holds this build's programs (links), so it drives exactly what ctest built.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as ui from './web_client_helpers.mjs';
import * as real from './real_pad_helpers.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, '../..');
const RUN_SCRIPT = process.env.MERVO_RUN_SCRIPT || path.join(REPO, 'scripts/run.sh');

const START_MS = 60000;
const STEP_MS = 30000;
const STOP_MS = 30000;
const PAD_PORTS = { alice: 8081, bob: 8082 };

const missing = real.missingBinaries();
if (missing) throw new Error(missing);

let scratch;
let script;
let browser;
const seen = new Map(); // pid -> {pid, startTime, command}: everything the script started

after(async () => {
  await browser?.close();
  if (script?.running) process.kill(-script.pid, 'SIGKILL');
  for (const p of seen.values()) if (real.processAlive(p.pid, p.startTime)) process.kill(p.pid, 'SIGKILL');
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// A tree with scripts/, gateway/ and build/release/{pad,directory} as run.sh expects.
function scratchTree() {
  const root = real.tempFolder('mervo-main-job-');
  const link = (target, rel) => {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.symlinkSync(target, path.join(root, rel));
  };
  link(RUN_SCRIPT, 'scripts/run.sh');
  link(path.join(REPO, 'scripts/setup.sh'), 'scripts/setup.sh');
  link(path.join(REPO, 'gateway'), 'gateway');
  link(real.PAD_BIN, 'build/release/pad/mervo-pad');
  link(real.DIRECTORY_BIN, 'build/release/directory/mervo-directory');
  return root;
}

function remember() {
  for (const p of real.descendants(script.pid)) seen.set(p.pid, p);
}

const plain = (text) => text.replace(/\x1b\[[0-9;]*m/g, '');

async function openPage(url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(url);
  return page;
}

// The pad's log, which run.sh keeps in its state folder, explains a failure.
async function signUp(page, alias, state) {
  try {
    await ui.waitForScreen(page, 'sign_up', STEP_MS);
    await ui.signUp(page, alias, `pw-${alias}-7`);
    await ui.waitForScreen(page, 'main', STEP_MS);
  } catch (e) {
    const log = path.join(state, `${alias}.log`);
    const tail = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').slice(-15).join('\n') : '(no log)';
    throw new Error(`${alias} could not sign up: ${e.message}\n--- ${log} ---\n${tail}`);
  }
  return page.getAttribute('body', 'data-uid');
}

async function addBySearch(page, alias) {
  await ui.typeSearch(page, alias);
  await page.locator('[data-role="found_peer"]', { has: page.locator(`.peer-alias:text-is("${alias}")`) }).click({ timeout: STEP_MS });
  await page.waitForSelector(`.peer-title-alias:text-is("${alias}")`, { timeout: STEP_MS });
}

async function waitForMessage(page, text) {
  await page.locator('.chat[data-current="true"] .message-text', { hasText: text }).first().waitFor({ timeout: STEP_MS });
}

test('run.sh brings up a network two pages chat on, and Ctrl-C ends all of it', async () => {
  await real.waitUntil(async () => !(await real.portOpen('127.0.0.1', real.DIRECTORY_PORT)), 120000, 'port 8020 to be free');
  for (const port of Object.values(PAD_PORTS)) assert.equal(await real.portOpen('127.0.0.1', port), false, `port ${port} is taken`);

  scratch = scratchTree();
  const state = path.join(scratch, 'state');
  // As root the network runs through the real WireGuard gateway, as a user would get it; otherwise over loopback.
  const tunnel = process.getuid() === 0 && process.env.MERVO_NO_TUNNEL !== '1';
  const env = { MERVO_STATE: state, MERVO_SKIP_BUILD: '1', MERVO_NO_TUNNEL: tunnel ? '0' : '1', DISPLAY: '', WAYLAND_DISPLAY: '' };
  script = new real.Child('run.sh', 'bash', [path.join(scratch, 'scripts/run.sh')], { env, cwd: scratch, detached: true });

  const urls = {};
  await real.waitUntil(() => {
    if (!script.running) throw new Error(`run.sh ended: ${JSON.stringify(script.exit)}\n${script.tail()}`);
    for (const name of Object.keys(PAD_PORTS)) {
      const m = plain(script.output).match(new RegExp(`${name}: (http://\\S+)`));
      if (m) urls[name] = m[1];
    }
    return Object.keys(urls).length === 2;
  }, START_MS, 'run.sh to print the two pages');
  assert.deepEqual(urls, { alice: 'http://127.0.0.1:8081/', bob: 'http://127.0.0.1:8082/' });
  if (tunnel) assert.match(plain(script.output), /through the WireGuard gateway/);
  remember();
  const commands = [...seen.values()].map((p) => p.command);
  assert.equal(commands.filter((c) => c === 'mervo-directory').length, 1, commands.join(' '));
  assert.equal(commands.filter((c) => c === 'mervo-pad').length, 2, commands.join(' '));

  browser = await ui.launchBrowser();
  const alice = await openPage(urls.alice);
  const bob = await openPage(urls.bob);
  const uids = { alice: await signUp(alice, 'alice', state), bob: await signUp(bob, 'bob', state) };
  assert.notEqual(uids.alice, uids.bob);

  await addBySearch(alice, 'bob');
  await ui.sendChat(alice, 'hello from alice');
  const stranger = ui.contact(bob, uids.alice);
  await stranger.waitFor({ timeout: STEP_MS });
  await addBySearch(bob, 'alice');
  await waitForMessage(bob, 'hello from alice');
  await ui.sendChat(bob, 'hello back from bob');
  await waitForMessage(alice, 'hello back from bob');
  assert.deepEqual(await ui.shownMessages(alice), [
    { author: 'me', text: 'hello from alice', undelivered: false },
    { author: uids.bob, text: 'hello back from bob', undelivered: false },
  ]);
  assert.deepEqual(await ui.shownMessages(bob), [
    { author: uids.alice, text: 'hello from alice', undelivered: false },
    { author: 'me', text: 'hello back from bob', undelivered: false },
  ]);
  remember();

  // Ctrl-C in the terminal: SIGINT to the whole foreground process group.
  process.kill(-script.pid, 'SIGINT');
  await script.waitExit(STOP_MS, 'run.sh to stop after SIGINT');
  assert.match(plain(script.output), /stopped; state kept in /);
  await real.waitUntil(() => [...seen.values()].every((p) => !real.processAlive(p.pid, p.startTime)), STOP_MS,
    'every process run.sh started to end');
  for (const port of [real.DIRECTORY_PORT, ...Object.values(PAD_PORTS)]) {
    assert.equal(await real.portOpen('127.0.0.1', port), false, `nothing listens on ${port} any more`);
  }
  // The state folder is kept for the next run: both pads have their configuration.
  for (const name of Object.keys(PAD_PORTS)) assert.ok(fs.existsSync(path.join(state, name, 'mervo-pad', 'mervo-pad.conf')), name);
});
