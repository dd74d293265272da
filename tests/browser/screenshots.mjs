// Takes screenshots of the page's screens at 1280 and 800 px against the
// stand-in pad, for a look by eye:  node screenshots.mjs [output folder]
import fs from 'node:fs';
import path from 'node:path';
import { startFakePad } from './fake_pad.mjs';
import * as ui from './web_client_helpers.mjs';

const out = path.resolve(process.argv[2] || '/tmp/mervo-shots');
fs.mkdirSync(out, { recursive: true });

const contacts = [
  { alias: 'carol', padaddress: 'CaroLpAdAddress4444444444444444444444444444' },
  { alias: 'dmitri_k', padaddress: '7dMiTriPadAddressQQQQQQQQQQQQQQQQQQQQQQQQQQ' },
  { alias: 'erin-w', padaddress: 'ErinPadAddressZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ' },
];

async function shoot(browser, width) {
  const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}_${width}.png`) });

  let pad = await startFakePad({ contacts });
  let { context, page } = await ui.openPage(browser, pad.baseUrl, { width });
  await ui.waitForScreen(page, 'log_in');
  await page.fill('.log-in-form input[name="alias"]', 'alice');
  await ui.logIn(page, 'alice', 'wrong');
  await page.waitForSelector('.notification');
  await shot(page, 'log_in');
  await context.close();
  await pad.stop();

  pad = await startFakePad({ configured: false });
  ({ context, page } = await ui.openPage(browser, pad.baseUrl, { width }));
  await ui.waitForScreen(page, 'sign_up');
  await page.locator('.sign-up-form input[name="alias"]').pressSequentially('alice smith');
  await shot(page, 'sign_up');
  await context.close();
  await pad.stop();

  pad = await startFakePad({ contacts, directory: [{ alias: 'bobby', padaddress: 'BobbyPadAddress2222222222222222222222222222' }] });
  ({ context, page } = await ui.openPage(browser, pad.baseUrl, { width }));
  await ui.logIn(page, 'alice', 'secret');
  await ui.waitForScreen(page, 'main');
  await page.waitForSelector('[data-role="peer"]');
  await shot(page, 'main_empty');
  await ui.selectContact(page, 'carol');
  await ui.sendChat(page, 'Hi Carol! Did the new pad come up fine?');
  pad.pushMessage(contacts[0].padaddress, 'Yes \\u2014 all good, keys rotated \\ud83d\\ude0a');
  pad.pushMessage(contacts[1].padaddress, 'ping');
  pad.pushMessage('UnknownSenderPadAddress888888888888888888888', 'hello from a stranger');
  await page.waitForSelector('.message-text:text("all good")');
  pad.deliver = false;
  await ui.sendChat(page, 'This one will not arrive.');
  await page.waitForSelector('.message[data-undelivered="true"]');
  await page.waitForTimeout(600);
  await shot(page, 'main_chat');
  if (width <= 900) {
    await page.click('.back-button');
    await shot(page, 'main_list');
  }
  await page.click('[data-part="open_settings"]');
  await ui.waitForScreen(page, 'settings');
  await shot(page, 'settings');
  await ui.waitForScreen(page, 'settings');
  await page.click('.settings-card [data-part="close"]');
  await ui.typeSearch(page, 'bob');
  await page.waitForSelector('[data-role="found_peer"]');
  await shot(page, 'search');
  await context.close();
  await pad.stop();
}

const browser = await ui.launchBrowser();
try {
  for (const width of [1280, 800]) await shoot(browser, width);
} finally {
  await browser.close();
}
console.log('screenshots in', out);
