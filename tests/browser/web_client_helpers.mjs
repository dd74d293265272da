// Drives the web client in headless Chromium. Every helper takes a page or a
// base URL, so the same steps run against the stand-in pad and a real one.
import fs from 'node:fs';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.MERVO_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run',
];

export function chromiumAvailable() {
  return fs.existsSync(CHROMIUM);
}

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// Opens the page at baseUrl in a fresh context; console lines are collected.
export async function openPage(browser, baseUrl, { width = 1280, height = 800, debug = false } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const consoleLines = [];
  page.on('console', (msg) => consoleLines.push({ type: msg.type(), text: msg.text() }));
  page.on('pageerror', (err) => consoleLines.push({ type: 'pageerror', text: String(err) }));
  await page.goto(baseUrl + '/' + (debug ? '?debug=1' : ''));
  return { context, page, consoleLines };
}

export async function screen(page) {
  return page.getAttribute('[data-role="screens_container"]', 'data-screen');
}

export async function waitForScreen(page, name, timeout = 5000) {
  await page.waitForSelector(`[data-role="screens_container"][data-screen="${name}"]`, { timeout });
}

export async function logIn(page, alias, password) {
  await waitForScreen(page, 'log_in');
  await page.fill('.log-in-form input[name="alias"]', alias);
  await page.fill('.log-in-form input[name="password"]', password);
  await page.click('.log-in-form button[type="submit"]');
}

export async function signUp(page, alias, password) {
  await waitForScreen(page, 'sign_up');
  for (const name of ['alias', 'password', 'confirm']) await page.fill(`.sign-up-form input[name="${name}"]`, '');
  await page.locator('.sign-up-form input[name="alias"]').pressSequentially(alias);
  await page.locator('.sign-up-form input[name="password"]').pressSequentially(password);
  await page.locator('.sign-up-form input[name="confirm"]').pressSequentially(password);
  await page.click('.sign-up-form button[type="submit"]');
}

export function contact(page, alias) {
  return page.locator('[data-role="peer"]', { has: page.locator('.peer-alias', { hasText: alias }) });
}

export async function selectContact(page, alias) {
  await contact(page, alias).locator('.peer-select').click();
  await page.waitForSelector(`.peer-title-alias:text-is("${alias}")`);
}

export async function sendChat(page, text) {
  const input = page.locator('.message-form textarea');
  await input.fill(text);
  await input.press('Enter');
}

// Messages of the chat shown now: [{author, text, undelivered}]
export async function shownMessages(page) {
  return page.$$eval('.chat[data-current="true"] .message', (items) => items.map((m) => ({
    author: m.getAttribute('data-author'),
    text: m.querySelector('.message-text').textContent,
    undelivered: m.getAttribute('data-undelivered') === 'true',
  })));
}

export async function typeSearch(page, text) {
  await page.locator('.search-box input').pressSequentially(text);
}
