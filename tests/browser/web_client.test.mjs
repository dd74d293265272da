// The web client in headless Chromium against the stand-in pad.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakePad } from './fake_pad.mjs';
import * as ui from './web_client_helpers.mjs';

const CAROL = { alias: 'carol', padaddress: 'CaroLpAdAddress4444444444444444444444444444' };
const BOBBY = { alias: 'bobby', padaddress: 'BobbyPadAddress2222222222222222222222222222' };
const STRANGER = 'StrangerPadAddress99999999999999999999999999';

let browser;
before(async () => { browser = await ui.launchBrowser(); });
after(async () => { await browser?.close(); });

// One stand-in pad and one page per test.
async function setUp(t, { pad: padOptions = {}, page: pageOptions = {}, clock = false } = {}) {
  const pad = await startFakePad({ contacts: [CAROL], directory: [BOBBY], ...padOptions });
  const context = await browser.newContext({ viewport: { width: pageOptions.width || 1280, height: 800 } });
  const page = await context.newPage();
  const consoleLines = [];
  page.on('console', (msg) => consoleLines.push(msg.text()));
  page.on('pageerror', (err) => consoleLines.push('pageerror: ' + err));
  if (clock) await page.clock.install();
  await page.goto(pad.baseUrl + '/' + (pageOptions.debug ? '?debug=1' : ''));
  t.after(async () => { await context.close(); await pad.stop(); });
  return { pad, page, consoleLines };
}

async function loggedIn(t, options) {
  const s = await setUp(t, options);
  await ui.logIn(s.page, 'alice', 'secret');
  await ui.waitForScreen(s.page, 'main');
  await s.page.waitForSelector('[data-role="peer"]');
  return s;
}

// Every request the page sent before this call has reached the pad once this
// returns: one socket keeps frames in order.
// CHECK_VPN serves as the marker: the page may send it at any time and
// nothing in the page reacts to its answer but the error notification.
async function drain(page, pad) {
  const before = pad.requestsOf(1020).length;
  await page.evaluate(() => document.body.weave.ws_api.send('CHECK_VPN'));
  await pad.waitForRequest(1020, before + 1);
}

const innerJson = (entry) => Buffer.from(entry.data, 'base64').toString('latin1');

describe('start-up, log-in and sign-up', () => {
  test('the page asks the pad for its state and starts on the log-in screen', async (t) => {
    const { pad, page } = await setUp(t);
    assert.equal(await page.title(), 'MERVO-CHAT');
    await pad.waitForRequest(1000);
    assert.equal(await ui.screen(page), 'log_in');
    const init = pad.requestsOf(1000)[0];
    assert.equal(init.data, '');
    assert.deepEqual(Object.keys(JSON.parse(init.raw)), ['msgtype', 'timestamp', 'data']);
    assert.ok(pad.requestsOf(1000).length <= 2);
  });

  test('log-in unlocks the pad, shows the main screen and loads the contacts', async (t) => {
    const { pad, page, consoleLines } = await setUp(t, { page: { debug: true } });
    await ui.logIn(page, 'alice', 'secret');
    await ui.waitForScreen(page, 'main');
    await pad.waitForRequest(2000);
    const login = pad.requestsOf(1011)[0];
    assert.equal(innerJson(login), '{"alias":"alice","password":"secret"}');
    await page.waitForSelector('[data-role="peer"] .peer-alias:text-is("carol")');
    assert.equal(await page.textContent('.me-alias'), 'alice');
    assert.equal(await page.getAttribute('body', 'data-uid'), pad.address);
    assert.ok(consoleLines.some((l) => l.includes('ACK_LOG_IN')), 'debug output is on');
    assert.ok(!consoleLines.some((l) => l.includes('secret') || l.includes(login.data)), 'the password never reaches the console');
  });

  test('a wrong password shows the sign-in error and unlocks the button', async (t) => {
    const { page } = await setUp(t);
    await ui.logIn(page, 'alice', 'wrong');
    const note = page.locator('.notification[data-kind="error"] .notification-text');
    await note.waitFor();
    assert.equal(await note.textContent(), 'Cannot sign in: wrong alias or password.');
    assert.equal(await ui.screen(page), 'log_in');
    assert.equal(await page.isEnabled('.log-in-form button[type="submit"]'), true);
  });

  test('a password the one-byte encoder cannot take is not sent', async (t) => {
    const { pad, page } = await setUp(t);
    await ui.logIn(page, 'alice', 'p\u20acss');
    await drain(page, pad);
    assert.equal(pad.requestsOf(1011).length, 0);
    assert.equal(await ui.screen(page), 'log_in');
    assert.equal(await page.isEnabled('.log-in-form button[type="submit"]'), true);
  });

  test('a pad without configuration leads to sign-up, whose fields are checked as typed', async (t) => {
    const { pad, page, consoleLines } = await setUp(t, { pad: { configured: false }, page: { debug: true } });
    await ui.waitForScreen(page, 'sign_up');
    const create = page.locator('.sign-up-form button[type="submit"]');
    const cases = [
      { alias: 'ab', password: 'pw1', confirm: 'pw1', ok: false, hint: false },
      { alias: 'a b', password: 'pw1', confirm: 'pw1', ok: false, hint: true },
      { alias: 'x'.repeat(30), password: 'pw1', confirm: 'pw1', ok: false, hint: true },
      { alias: 'x'.repeat(29), password: 'pw1', confirm: 'pw1', ok: true, hint: false },
      { alias: 'new_user-1', password: 'pw', confirm: 'pw', ok: false, hint: false },
      { alias: 'new_user-1', password: 'pw1', confirm: 'pw2', ok: false, hint: false },
      { alias: 'new_user-1', password: 'pw1', confirm: 'pw1', ok: true, hint: false },
    ];
    for (const c of cases) {
      for (const [name, value] of [['alias', c.alias], ['password', c.password], ['confirm', c.confirm]]) {
        const field = page.locator(`.sign-up-form input[name="${name}"]`);
        await field.fill('');
        await field.pressSequentially(value);
      }
      assert.equal(await create.isEnabled(), c.ok, JSON.stringify(c));
      assert.equal(await page.locator('.sign-up-form .error-hint').first().isVisible(), c.hint, JSON.stringify(c));
    }
    await ui.signUp(page, 'new_user', 'pw1234');
    await ui.waitForScreen(page, 'main');
    await pad.waitForRequest(2000);
    assert.equal(innerJson(pad.requestsOf(1012)[0]), '{"alias":"new_user","key":"pw1234","vpn_ip":"1.1.1.1","vpn_port":"2000"}');
    assert.ok(!consoleLines.some((l) => l.includes('pw1234')), 'the password never reaches the console');
  });

  test('settings show the identity and keep the switches in cookies', async (t) => {
    const { page } = await loggedIn(t);
    await page.click('[data-part="open_settings"]');
    await ui.waitForScreen(page, 'settings');
    assert.equal(await page.textContent('.settings-card [data-part="alias"]'), 'alice');
    for (const name of ['chat_length_10_msg', 'frequent_key_rotation', 'advanced_encryption', 'custom_vpn']) {
      assert.equal(await page.isChecked(`input[name="${name}"]`), true, name + ' is on without a cookie');
    }
    await page.click('input[name="custom_vpn"] + .toggle-slider');
    await page.click('.settings-card button[type="submit"]');
    const cookies = Object.fromEntries((await page.context().cookies()).map((c) => [c.name, c.value]));
    assert.equal(cookies.custom_vpn, 'false');
    assert.equal(cookies.advanced_encryption, 'true');
    await page.click('.settings-card [data-part="close"]');
    await ui.waitForScreen(page, 'main');
    await page.click('[data-part="open_settings"]');
    assert.equal(await page.isChecked('input[name="custom_vpn"]'), false);
  });
});

describe('contacts and search', () => {
  test('search sends nothing below three characters, waits 500 ms, and skips a repeated query', async (t) => {
    const { pad, page } = await setUp(t, { clock: true });
    await ui.logIn(page, 'alice', 'secret');
    await ui.waitForScreen(page, 'main');
    await page.clock.pauseAt(Date.now() + 5000);
    const searches = () => pad.requestsOf(2002).map((r) => r.query);

    await ui.typeSearch(page, 'bo');
    await page.clock.runFor(2000);
    await drain(page, pad);
    assert.deepEqual(searches(), []);

    // Key releases in quick succession: the search waits half a second.
    await page.fill('.search-box input', '');
    await ui.typeSearch(page, 'bob');
    await page.clock.runFor(499);
    await drain(page, pad);
    assert.deepEqual(searches(), [], 'not before 500 ms');
    await page.clock.runFor(1);
    await pad.waitForRequest(2002);
    assert.deepEqual(searches(), ['bob']);
    await page.waitForSelector('[data-role="found_peer"] .peer-alias:text-is("bobby")');
    assert.equal(await page.isVisible('[data-role="peer_list"]'), false, 'results replace the contact list');

    // The same query on the next key release is not sent again.
    await page.locator('.search-box input').press('ArrowLeft');
    await page.clock.runFor(2000);
    await drain(page, pad);
    assert.deepEqual(searches(), ['bob']);

    // After a quiet spell a new query goes out at once.
    await ui.typeSearch(page, 'b');
    await drain(page, pad);
    assert.deepEqual(searches(), ['bob', 'bobb']);
  });

  test('a found pad is added as a contact and its chat opens', async (t) => {
    const { pad, page } = await loggedIn(t);
    await ui.typeSearch(page, 'bob');
    await page.locator('[data-role="found_peer"]').click();
    await pad.waitForRequest(2010);
    assert.equal(innerJson(pad.requestsOf(2010)[0]), `{"alias":"bobby","padaddress":"${BOBBY.padaddress}"}`);
    await page.waitForSelector('.peer-title-alias:text-is("bobby")');
    assert.equal(await ui.contact(page, 'bobby').getAttribute('data-current'), 'true');
    assert.equal(await page.inputValue('.search-box input'), '');
    assert.equal(await page.textContent('[data-part="peer_status"]'), 'OFFLINE');
  });

  test('removing a contact asks first and sends its address and alias', async (t) => {
    const { pad, page } = await loggedIn(t);
    await ui.selectContact(page, 'carol');
    let question = '';
    page.once('dialog', (d) => { question = d.message(); d.accept(); });
    await page.click('.peer-menu [data-part="toggle"]');
    await page.click('.menu button:text("Delete Contact")');
    await pad.waitForRequest(2020);
    assert.equal(question, 'Are you sure you want to remove carol from your contacts?');
    assert.equal(innerJson(pad.requestsOf(2020)[0]), `{"padaddress":"${CAROL.padaddress}","alias":"carol"}`);
    await ui.contact(page, 'carol').waitFor({ state: 'detached' });
    assert.equal(await page.isVisible('.chat-placeholder'), true);
    assert.equal(await page.isVisible('.message-form'), false);
  });
});

describe('chat', () => {
  test('a sent message shows at once, and a failed delivery marks it undelivered', async (t) => {
    const { pad, page } = await loggedIn(t);
    await ui.selectContact(page, 'carol');
    await ui.sendChat(page, 'hello carol');
    await pad.waitForRequest(66);
    assert.deepEqual(pad.requestsOf(66)[0].record, { padaddress: CAROL.padaddress, text: 'hello carol' });
    pad.deliver = false;
    await ui.sendChat(page, 'are you there?');
    await pad.waitForRequest(66, 2);
    await page.waitForSelector('.message[data-undelivered="true"]');
    assert.deepEqual(await ui.shownMessages(page), [
      { author: 'me', text: 'hello carol', undelivered: false },
      { author: 'me', text: 'are you there?', undelivered: true },
    ]);
    assert.equal(await page.isVisible('.message[data-undelivered="true"] .undelivered-mark:text("undelivered")'), true);
    assert.equal(await page.inputValue('.message-form textarea'), '');
  });

  test('non-ASCII text travels as lower-case \\u escapes and comes back whole', async (t) => {
    const { pad, page } = await loggedIn(t);
    await ui.selectContact(page, 'carol');
    const sent = [
      ['é5', '\\u00e95'],
      ['typed \\u0041', 'typed \\u0041'],
      ['smile 😀', 'smile \\ud83d\\ude00'],
    ];
    for (const [typed] of sent) await ui.sendChat(page, typed);
    await pad.waitForRequest(66, sent.length);
    pad.requestsOf(66).forEach((r, i) => {
      assert.equal(innerJson(r), JSON.stringify({ padaddress: CAROL.padaddress, text: sent[i][1] }));
    });

    const received = [
      ['\\u00e95', 'é5'],
      ['\\u0041', 'A'],
      ['\\ud83d\\ude00', '😀'],
      ['\\u00E9 \\u00e \\u00e9', '\\u00E9 \\u00e é'],
    ];
    for (const [wire] of received) pad.pushMessage(CAROL.padaddress, wire);
    await page.waitForFunction((n) => document.querySelectorAll('.chat[data-current="true"] .message').length === n, sent.length + received.length);
    const shown = (await ui.shownMessages(page)).slice(sent.length);
    assert.deepEqual(shown.map((m) => m.text), received.map((r) => r[1]));
    assert.ok(shown.every((m) => m.author === CAROL.padaddress));
  });

  test('a message from an unknown pad creates a contact showing its address and counts unread', async (t) => {
    const { pad, page } = await loggedIn(t);
    pad.pushMessage(STRANGER, 'hi there');
    pad.pushMessage(STRANGER, 'anyone?');
    pad.pushMessage(CAROL.padaddress, 'ping');
    const stranger = ui.contact(page, STRANGER);
    await stranger.locator('.unread-badge:text-is("2")').waitFor();
    assert.equal(await stranger.getAttribute('data-unknown'), 'true');
    await ui.contact(page, 'carol').locator('.unread-badge:text-is("1")').waitFor();

    await ui.selectContact(page, STRANGER);
    assert.equal(await stranger.locator('.unread-badge').isVisible(), false);
    assert.deepEqual(await ui.shownMessages(page), [
      { author: STRANGER, text: 'hi there', undelivered: false },
      { author: STRANGER, text: 'anyone?', undelivered: false },
    ]);
    pad.pushMessage(STRANGER, 'now you see me');
    await page.waitForSelector('.message-text:text-is("now you see me")');
    assert.equal(await stranger.getAttribute('data-counter'), '0', 'the current chat counts nothing');
  });

  test('messages arriving while another screen shows are dropped', async (t) => {
    const { pad, page } = await setUp(t);
    await pad.waitFor(() => pad.eventSockets.size > 0);
    pad.pushMessage(STRANGER, 'too early');
    await ui.logIn(page, 'alice', 'secret');
    await page.waitForSelector('[data-role="peer"]');
    assert.equal(await ui.contact(page, STRANGER).count(), 0);
  });

  test('each chat keeps its own draft', async (t) => {
    const { page } = await loggedIn(t, { pad: { contacts: [CAROL, BOBBY] } });
    await ui.selectContact(page, 'carol');
    await page.fill('.message-form textarea', 'draft for carol');
    await ui.selectContact(page, 'bobby');
    assert.equal(await page.inputValue('.message-form textarea'), '');
    await ui.selectContact(page, 'carol');
    assert.equal(await page.inputValue('.message-form textarea'), 'draft for carol');
  });

  test('an unknown slash command is refused and sends nothing', async (t) => {
    const { pad, page } = await loggedIn(t);
    await ui.selectContact(page, 'carol');
    const before = pad.requests.length;
    await ui.sendChat(page, '/nonsense');
    await page.waitForSelector('.notification-text:text-is("No such command / message type: NONSENSE")');
    await drain(page, pad);
    assert.equal(pad.requests.length, before + 1, 'only the drain request');
    assert.deepEqual(await ui.shownMessages(page), []);
  });
});

describe('leaving and reconnecting', () => {
  test('CLOSE after /kill reloads the page, which sends EXIT while unloading', async (t) => {
    const { pad, page } = await loggedIn(t);
    await ui.selectContact(page, 'carol');
    await page.evaluate(() => { window.beforeReload = true; });
    await ui.sendChat(page, '/kill');
    await pad.waitForRequest(1301);
    assert.equal(pad.requestsOf(1301)[0].data, '');
    await pad.waitFor(() => pad.exits > 0, 5000, 'EXIT');
    await page.waitForFunction(() => window.beforeReload === undefined && document.body.weave);
    await ui.waitForScreen(page, 'log_in');
  });

  test('/die sends DIE with the current peer and an empty text', async (t) => {
    const { pad, page } = await loggedIn(t);
    await ui.selectContact(page, 'carol');
    await ui.sendChat(page, '/die');
    await pad.waitForRequest(1300);
    assert.equal(innerJson(pad.requestsOf(1300)[0]), `{"padaddress":"${CAROL.padaddress}","text":""}`);
  });

  test('leaving the page sends EXIT', async (t) => {
    const { pad, page } = await loggedIn(t);
    await page.goto('about:blank');
    await pad.waitFor(() => pad.exits > 0, 5000, 'EXIT');
    const exit = pad.requestsOf(65535)[0];
    assert.equal(exit.data, '');
  });

  test('after the sockets drop the page reconnects in 5 s, without INIT, still signed in', async (t) => {
    const { pad, page, consoleLines } = await setUp(t, { clock: true });
    await ui.logIn(page, 'alice', 'secret');
    await ui.waitForScreen(page, 'main');
    await ui.selectContact(page, 'carol');
    await page.clock.pauseAt(Date.now() + 5000);
    const inits = pad.requestsOf(1000).length;
    pad.dropSockets();
    await page.waitForSelector('.offline-banner:not([hidden])');
    await page.clock.runFor(4900);
    assert.equal(pad.commandSockets.size, 0);
    await page.clock.runFor(200);
    await pad.waitFor(() => pad.commandSockets.size === 1 && pad.eventSockets.size === 1, 5000, 'reconnect');
    await page.waitForSelector('.offline-banner', { state: 'hidden' });
    await ui.sendChat(page, 'back again');
    await pad.waitForRequest(66);
    assert.equal(pad.requestsOf(1000).length, inits, 'no INIT on reconnect');
    assert.ok(consoleLines.includes('WebSocket is closed. Reconnect will be attempted in 5 seconds.'));
    assert.ok(consoleLines.includes('Reconnecting to WebSocket...'));
  });
});

describe('layout', () => {
  test('at 800 px the list and the chat take turns, with a back arrow', async (t) => {
    const { page } = await loggedIn(t, { page: { width: 800 } });
    assert.equal(await page.isVisible('.sidebar'), true);
    await ui.selectContact(page, 'carol');
    assert.equal(await page.isVisible('.back-button'), true);
    assert.equal(await page.isVisible('.sidebar'), false);
    await page.click('.back-button');
    assert.equal(await page.isVisible('.sidebar'), true);
    assert.equal(await page.isVisible('.chat-pane'), false);
  });

  test('at 1280 px both panes show and there is no back arrow', async (t) => {
    const { page } = await loggedIn(t);
    await ui.selectContact(page, 'carol');
    assert.equal(await page.isVisible('.sidebar'), true);
    assert.equal(await page.isVisible('.chat-pane'), true);
    assert.equal(await page.isVisible('.back-button'), false);
  });
});
