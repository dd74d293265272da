// The web client in headless Chromium against real mervo-pad processes and a
// real mervo-directory on loopback: sign-up, log-in, search, contacts, chat
// both ways, delivery failure, leaving the page and removing a pad.
// Needs MERVO_PAD_BIN and MERVO_DIRECTORY_BIN (ctest passes them).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import * as ui from './web_client_helpers.mjs';
import * as real from './real_pad_helpers.mjs';
import { ScreenshotBook } from './screenshot_check.mjs';

const SIGN_UP_MS = 30000;   // key generation and registration in a sanitizer build
const DELIVERY_MS = 20000;  // a session key exchange and one message
const EXIT_MS = 10000;

const missing = real.missingBinaries();
if (missing) throw new Error(missing);

let browser;
let directory;
let dataFolder;
const shots = new ScreenshotBook(process.env.MERVO_SHOTS_DIR);
const everyPad = [];

before(async () => {
  dataFolder = real.tempFolder('mervo-e2e-');
  directory = await real.startDirectory(dataFolder);
  browser = await ui.launchBrowser();
});

after(async () => {
  await browser?.close();
  await real.stopAll([...everyPad, directory]);
  for (const pad of everyPad) pad.home.remove();
  if (dataFolder) fs.rmSync(dataFolder, { recursive: true, force: true });
});

async function startPad(home) {
  const pad = await real.startPad(home);
  everyPad.push(pad);
  return pad;
}

// A page on a real pad, with every frame it sends and receives on the command socket.
async function openPage(pad, { width = 1280 } = {}) {
  const context = await browser.newContext({ viewport: { width, height: 800 } });
  const page = await context.newPage();
  const frames = { sent: [], received: [] };
  page.on('websocket', (ws) => {
    if (!ws.url().endsWith('/wsapi')) return;
    ws.on('framesent', (f) => frames.sent.push(JSON.parse(f.payload)));
    ws.on('framereceived', (f) => { try { frames.received.push(JSON.parse(f.payload)); } catch { /* an empty frame */ } });
  });
  await page.goto(pad.baseUrl + '/');
  return { context, page, frames, pad };
}

const codes = (list, code) => list.filter((f) => f.msgtype === code);

async function waitForFrame(frames, direction, code, count = 1, timeoutMs = DELIVERY_MS) {
  await real.waitUntil(() => codes(frames[direction], code).length >= count, timeoutMs, `${direction} frame ${code} x${count}`);
}

async function signUp(session, alias, password) {
  await ui.waitForScreen(session.page, 'sign_up', SIGN_UP_MS);
  await ui.signUp(session.page, alias, password);
  await ui.waitForScreen(session.page, 'main', SIGN_UP_MS);
  const uid = await session.page.getAttribute('body', 'data-uid');
  assert.equal(uid, session.pad.home.setting('NodeAddress'), 'the page shows the address the pad stored');
  return uid;
}

// Searches by the alias and clicks the one result with that alias.
async function addBySearch(page, alias) {
  await page.fill('.search-box input', '');
  await ui.typeSearch(page, alias);
  const found = page.locator('[data-role="found_peer"]', { has: page.locator('.peer-alias', { hasText: alias }) });
  await found.waitFor({ timeout: DELIVERY_MS });
  await found.click();
  await page.waitForSelector(`.peer-title-alias:text-is("${alias}")`, { timeout: DELIVERY_MS });
}

function messagesOf(page) {
  return ui.shownMessages(page);
}

async function waitForMessage(page, text) {
  await page.locator('.chat[data-current="true"] .message-text', { hasText: text }).first().waitFor({ timeout: DELIVERY_MS });
}

describe('one pad: sign-up, leaving, log-in', () => {
  const home = new real.PadHome('solo');
  let uid;

  test('a pad without configuration signs up and lands on the main screen', async () => {
    const pad = await startPad(home);
    const s = await openPage(pad);
    await ui.waitForScreen(s.page, 'sign_up', SIGN_UP_MS);
    await s.page.locator('.sign-up-form input[name="alias"]').pressSequentially('solo_user');
    await shots.take(s.page, 'sign_up');
    uid = await signUp(s, 'solo_user', 'pw-solo-1');
    assert.match(uid, /^[1-9A-HJ-NP-Za-km-z]{43,44}$/);
    assert.equal(await s.page.textContent('.me-alias'), 'solo_user');
    await waitForFrame(s.frames, 'received', 2001, 1);
    assert.equal(await s.page.locator('[data-role="peer"]').count(), 0);

    // Closing the tab sends EXIT, which ends the pad's process.
    await s.page.close();
    const exit = await pad.waitExit(EXIT_MS, 'the pad to end after its tab closed');
    assert.equal(exit.code, 1, pad.tail());
    await s.context.close();
  });

  test('the restarted pad asks for the password; a wrong one is refused, the right one unlocks it', async () => {
    const pad = await startPad(home);
    const s = await openPage(pad);
    await waitForFrame(s.frames, 'received', 1001, 1, EXIT_MS);
    assert.equal(await ui.screen(s.page), 'log_in');

    await ui.logIn(s.page, 'solo_user', 'not-the-password');
    const note = s.page.locator('.notification[data-kind="error"] .notification-text');
    await note.waitFor({ timeout: SIGN_UP_MS });
    assert.equal(await note.textContent(), 'Cannot sign in: wrong alias or password.');
    assert.equal(await ui.screen(s.page), 'log_in');
    assert.equal(await s.page.isEnabled('.log-in-form button[type="submit"]'), true);
    await shots.take(s.page, 'log_in');

    await ui.logIn(s.page, 'solo_user', 'pw-solo-1');
    await ui.waitForScreen(s.page, 'main', SIGN_UP_MS);
    assert.equal(await s.page.getAttribute('body', 'data-uid'), uid);
    await s.context.close();
    await pad.waitExit(EXIT_MS, 'the pad to end after its page closed');
  });
});

describe('three pads: search, contacts, chat both ways', () => {
  const pads = {};
  const pages = {};
  const uids = {};

  before(async () => {
    for (const name of ['alice', 'bob', 'carol']) pads[name] = await startPad(new real.PadHome(name));
    for (const name of ['alice', 'bob', 'carol']) pages[name] = await openPage(pads[name]);
  });

  after(async () => {
    for (const s of Object.values(pages)) await s.context.close().catch(() => {});
  });

  test('each pad signs up', async () => {
    for (const name of ['alice', 'bob', 'carol']) uids[name] = await signUp(pages[name], name, `pw-${name}-9`);
    assert.equal(new Set(Object.values(uids)).size, 3);
  });

  test('a query of one or two characters sends nothing; three characters find the other pad', async () => {
    const { page, frames } = pages.alice;
    await ui.typeSearch(page, 'b');
    await page.fill('.search-box input', '');
    await ui.typeSearch(page, 'bo');
    // Well past the search delay, then a marker request: one socket keeps frames in order.
    await page.waitForTimeout(1500);
    const marks = codes(frames.sent, 1020).length;
    await page.evaluate(() => document.body.weave.ws_api.send('CHECK_VPN'));
    await waitForFrame(frames, 'sent', 1020, marks + 1);
    assert.deepEqual(codes(frames.sent, 2002), []);

    await ui.typeSearch(page, 'b');
    await page.locator('[data-role="found_peer"] .peer-alias:text-is("bob")').waitFor({ timeout: DELIVERY_MS });
    const sent = codes(frames.sent, 2002);
    assert.equal(sent.length, 1);
    assert.equal(Buffer.from(sent[0].data, 'base64').toString('latin1'), 'bob');
    assert.equal(await page.textContent('[data-role="found_peer"] .peer-uid'), uids.bob);
  });

  test('alice adds bob and carol from the search', async () => {
    const { page } = pages.alice;
    await page.locator('[data-role="found_peer"]', { has: page.locator('.peer-alias:text-is("bob")') }).click();
    await page.waitForSelector('.peer-title-alias:text-is("bob")', { timeout: DELIVERY_MS });
    assert.equal(await ui.contact(page, 'bob').getAttribute('data-current'), 'true');
    assert.equal(await page.textContent('[data-part="peer_uid"]'), uids.bob);
    await addBySearch(page, 'carol');
    assert.deepEqual(await page.$$eval('[data-role="peer"] .peer-alias', (xs) => xs.map((x) => x.textContent).sort()), ['bob', 'carol']);
  });

  test('a message from a pad that is not a contact creates an entry showing its address', async () => {
    const alice = pages.alice;
    await ui.selectContact(alice.page, 'bob');
    await ui.sendChat(alice.page, 'hello bob');
    await waitForFrame(alice.frames, 'received', 67, 1);
    assert.deepEqual(await messagesOf(alice.page), [{ author: 'me', text: 'hello bob', undelivered: false }]);

    const bob = pages.bob.page;
    const entry = ui.contact(bob, uids.alice);
    await entry.waitFor({ timeout: DELIVERY_MS });
    assert.equal(await entry.getAttribute('data-unknown'), 'true');
    assert.equal(await entry.locator('.peer-alias').textContent(), uids.alice);
    await entry.locator('.unread-badge:text-is("1")').waitFor();
    await ui.selectContact(bob, uids.alice);
    assert.deepEqual(await messagesOf(bob), [{ author: uids.alice, text: 'hello bob', undelivered: false }]);
  });

  test('bob adds alice; his replies count as unread on her contact while another chat shows', async () => {
    const bob = pages.bob;
    await addBySearch(bob.page, 'alice');
    assert.equal(await ui.contact(bob.page, 'alice').getAttribute('data-unknown'), 'false');
    assert.equal(await ui.contact(bob.page, uids.alice).count(), 0, 'the address entry became the contact');
    assert.deepEqual(await messagesOf(bob.page), [{ author: uids.alice, text: 'hello bob', undelivered: false }], 'the chat is kept');

    const alice = pages.alice.page;
    await ui.selectContact(alice, 'carol');
    await ui.sendChat(bob.page, 'hi alice');
    await waitForFrame(bob.frames, 'received', 67, 1);
    await ui.sendChat(bob.page, 'how are you?');
    await waitForFrame(bob.frames, 'received', 67, 2);
    await ui.contact(alice, 'bob').locator('.unread-badge:text-is("2")').waitFor({ timeout: DELIVERY_MS });
    assert.deepEqual(await messagesOf(alice), [], 'carol\'s chat is unchanged');

    await ui.selectContact(alice, 'bob');
    assert.equal(await ui.contact(alice, 'bob').locator('.unread-badge').isVisible(), false);
    assert.deepEqual(await messagesOf(alice), [
      { author: 'me', text: 'hello bob', undelivered: false },
      { author: uids.bob, text: 'hi alice', undelivered: false },
      { author: uids.bob, text: 'how are you?', undelivered: false },
    ]);
  });

  test('"é" before a digit and a typed \\u escape arrive as the page wrote and named them', async () => {
    const alice = pages.alice;
    const sentBefore = codes(alice.frames.sent, 66).length;
    await ui.sendChat(alice.page, 'é5');
    await ui.sendChat(alice.page, 'typed \\u0041');
    await waitForFrame(alice.frames, 'received', 67, 3);
    const wire = codes(alice.frames.sent, 66).slice(sentBefore).map((f) => JSON.parse(Buffer.from(f.data, 'base64').toString('latin1')).text);
    assert.deepEqual(wire, ['\\u00e95', 'typed \\u0041']);

    const bob = pages.bob.page;
    await waitForMessage(bob, 'typed');
    const shown = (await messagesOf(bob)).slice(-2);
    assert.deepEqual(shown, [
      { author: uids.alice, text: 'é5', undelivered: false },
      { author: uids.alice, text: 'typed A', undelivered: false },
    ]);
    await shots.take(bob, 'main');
    await bob.click('[data-part="open_settings"]');
    await ui.waitForScreen(bob, 'settings');
    assert.equal(await bob.textContent('.settings-card [data-part="alias"]'), 'bob');
    assert.equal(await bob.textContent('.settings-card [data-part="uid"]'), uids.bob);
    await shots.take(bob, 'settings');
    await bob.click('.settings-card [data-part="close"]');
    await ui.waitForScreen(bob, 'main');
  });

  test('a message to a pad whose process ended is marked undelivered', async () => {
    const carol = pages.carol;
    await carol.page.close();
    const exit = await pads.carol.waitExit(EXIT_MS, 'carol\'s pad to end after its tab closed');
    assert.equal(exit.code, 1, pads.carol.tail());

    const alice = pages.alice;
    await ui.selectContact(alice.page, 'carol');
    await ui.sendChat(alice.page, 'are you there?');
    await waitForFrame(alice.frames, 'received', 667, 1);
    await alice.page.waitForSelector('.message[data-undelivered="true"] .undelivered-mark:text("undelivered")');
    assert.deepEqual(await messagesOf(alice.page), [{ author: 'me', text: 'are you there?', undelivered: true }]);
  });

  test('/kill wipes the pad, the page reloads and the pad\'s process ends', async () => {
    const alice = pages.alice;
    const home = pads.alice.home;
    assert.ok(fs.existsSync(home.configFile));
    // The reload's EXIT ends the pad, so the reloaded page finds nobody to
    // serve it: the navigation request itself shows the reload.
    const reloads = [];
    alice.page.on('request', (r) => { if (r.isNavigationRequest()) reloads.push(r.url()); });
    await ui.sendChat(alice.page, '/kill');
    const exit = await pads.alice.waitExit(EXIT_MS, 'alice\'s pad to end after /kill');
    assert.equal(exit.code, 1, pads.alice.tail());
    assert.equal(fs.existsSync(home.folder), false, 'the configuration folder is gone');
    assert.deepEqual(codes(alice.frames.sent, 1301).map((f) => f.data), ['']);
    assert.equal(codes(alice.frames.received, 1313).length, 1, 'the pad answered CLOSE');
    await real.waitUntil(() => reloads.length > 0, EXIT_MS, 'the page to reload');
    assert.equal(reloads[0], pads.alice.baseUrl + '/');
    // The browser may drop the frame event of a page that is unloading; the pad's own log is the witness then.
    const exitSeen = () => codes(alice.frames.sent, 65535).length >= 1 || pads.alice.output.includes('Exit signal - terminating!');
    await real.waitUntil(exitSeen, EXIT_MS, 'EXIT to go out while the page unloaded');
  });
});

describe('screenshots', () => {
  test('every screen fits at 800 and 1280 pixels', () => {
    assert.deepEqual(shots.problems, []);
    assert.deepEqual(shots.names().sort(), ['log_in', 'main', 'settings', 'sign_up'].flatMap((n) => [`${n}_1280`, `${n}_800`]).sort());
  });
});
