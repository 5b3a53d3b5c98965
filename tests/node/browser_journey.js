// A member's journey in headless Chromium, clicking the real pages: register, sign in, account,
// sign out, forget the password and reset it through the link in the mail, sign in with the new
// one and delete the account. Saves a screenshot of each page. Every page must load without a
// Content-Security-Policy violation.
// Usage: node browser_journey.js BASE_URL SCREENSHOT_DIR MAIL_DIR
// MAIL_DIR is the folder where the test's SMTP server writes each message it receives (NNNNNN.eml).
'use strict';
const { chromium } = require('playwright-core');
const path = require('path');
const fs = require('fs');
const { linkInMail } = require('./mail_links');

const [base, shots, mails] = process.argv.slice(2);
if (!base || !shots || !mails) {
  console.error('usage: node browser_journey.js BASE_URL SCREENSHOT_DIR MAIL_DIR');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

function check(cond, what) {
  if (!cond) throw new Error('check failed: ' + what);
}


(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    // The browser reports what the policy blocked as a console error and as a DOM event; both
    // are collected (the listener is injected by the browser, so the policy does not block it).
    const violations = [];
    page.on('console', (msg) => {
      if (msg.type() === 'error' && /Content.Security.Policy/i.test(msg.text())) violations.push(msg.text());
    });
    await page.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error('Content Security Policy violation: ' + e.violatedDirective + ' ' + e.blockedURI);
      });
    });
    const shot = async (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
    const user = 'browser' + Date.now().toString(36).slice(-8);
    const password = 'correct horse battery';

    await page.goto(base + '/');
    await shot('01-home');
    await page.click('a[href="/register"]');
    await page.fill('input[name="username"]', user);
    await page.fill('input[name="password"]', password);
    await page.fill('input[name="firstname"]', 'Ada');
    await page.fill('input[name="lastname"]', 'Lovelace');
    await page.fill('input[name="email"]', user + '@example.com');
    await shot('02-register');
    await Promise.all([page.waitForURL(base + '/login'), page.click('form[action="/register"] [type="submit"]')]);

    await page.fill('input[name="username"]', user);
    await page.fill('input[name="password"]', password);
    await shot('03-login');
    await Promise.all([page.waitForURL(base + '/account'), page.click('form[action="/login"] [type="submit"]')]);
    const account = await page.content();
    check(account.includes(user) && account.includes('Ada') && account.includes(user + '@example.com'),
          'the account page shows the member');
    await shot('04-account');

    await page.goto(base + '/logout');
    await shot('05-logout');
    await Promise.all([page.waitForURL(base + '/'), page.click('main form[action="/logout"] [type="submit"]')]);
    await page.goto(base + '/account');
    check(page.url() === base + '/login', 'signed out: the account page sends to sign-in');

    // Forgot the password: the link comes by mail.
    await page.click('a[href="/forgot"]');
    await page.fill('input[name="email"]', user + '@example.com');
    await page.click('form[action="/forgot"] [type="submit"]');
    await page.waitForSelector('text=If an account uses this address, a link is on its way.');
    await shot('06-forgot');
    const link = await linkInMail(mails, user + '@example.com', '/reset');
    // The link names the site's configured address; open its path and query on this server.
    const url = new URL(link);
    await page.goto(base + url.pathname + url.search);
    const newPassword = 'a brand new passphrase';
    await page.fill('input[name="password"]', newPassword);
    await shot('07-reset');
    await Promise.all([page.waitForURL(base + '/login'), page.click('form[action="/reset"] [type="submit"]')]);
    check((await page.content()).includes('Your password has been changed'), 'the reset says so');

    await page.fill('input[name="username"]', user);
    await page.fill('input[name="password"]', newPassword);
    await Promise.all([page.waitForURL(base + '/account'), page.click('form[action="/login"] [type="submit"]')]);
    const confirm = await page.$('form[action="/deleteaccount"] input[type="checkbox"]');
    if (confirm) await confirm.check();
    await Promise.all([page.waitForURL(base + '/'), page.click('form[action="/deleteaccount"] [type="submit"]')]);
    await shot('08-deleted');
    await page.goto(base + '/account');
    check(page.url() === base + '/login', 'deleted: the account page sends to sign-in');
    check(violations.length === 0, 'no Content-Security-Policy violation: ' + violations.join(' | '));
    console.log('browser journey: ok');
  } finally {
    await browser.close();
  }
})().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
