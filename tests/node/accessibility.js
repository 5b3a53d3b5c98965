// Every state of every page checked with axe-core in headless Chromium, in the light and the
// dark colour scheme: signed out and in, each form with its messages, each success message, the
// pages reached through the links in the mail, and an unknown address. Any violation fails.
// Saves a screenshot of each state and scheme.
// Usage: node accessibility.js BASE_URL SCREENSHOT_DIR MAIL_DIR
// MAIL_DIR is the folder where the test's SMTP server writes each message it receives (NNNNNN.eml).
'use strict';
const { chromium } = require('playwright-core');
const fs = require('fs');
const path = require('path');
const { linkInMail } = require('./mail_links');

const [base, shots, mails] = process.argv.slice(2);
if (!base || !shots || !mails) {
  console.error('usage: node accessibility.js BASE_URL SCREENSHOT_DIR MAIL_DIR');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

function check(cond, what) {
  if (!cond) throw new Error('check failed: ' + what);
}

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const failures = [];
  let checked = 0;
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    // Nothing but this site: the pricing table's script from the payment service stays out.
    const origin = new URL(base).origin;
    await page.route('**/*', (route) => (route.request().url().startsWith(origin) ? route.continue() : route.abort()));
    // No transitions: colours are read in their final state.
    await page.emulateMedia({ reducedMotion: 'reduce' });

    // axe-core over the page as shown, in both schemes. The checker is evaluated through the
    // driver, so the page's Content-Security-Policy does not stand in its way.
    const state = async (name) => {
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
        await page.evaluate(axeSource);
        const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
        await page.screenshot({ path: path.join(shots, name + '-' + scheme + '.png'), fullPage: true });
        checked++;
        for (const v of result.violations) {
          const nodes = v.nodes.map((n) => '    ' + n.target.join(' ') + ': ' + n.failureSummary.replace(/\n/g, ' '));
          failures.push(`${name} (${scheme}, ${page.url()}): ${v.id} [${v.impact}] ${v.help}\n${nodes.join('\n')}`);
        }
      }
    };
    const submit = (action) =>
      Promise.all([page.waitForNavigation(), page.click(`main form[action="${action}"] [type="submit"]`)]);

    const user = 'axe' + Date.now().toString(36).slice(-8);
    const email = user + '@example.com';
    let password = 'correct horse battery';

    await page.goto(base + '/');
    await state('home');

    await page.goto(base + '/register');
    await state('register');
    await submit('/register');
    check((await page.content()).includes('field-error'), 'the empty registration is refused');
    await state('register-errors');
    await page.fill('input[name="username"]', user);
    await page.fill('input[name="password"]', password);
    await page.fill('input[name="firstname"]', 'Grace');
    await page.fill('input[name="lastname"]', 'Hopper');
    // No address yet: it is added on the account page, whose link confirms it.
    await submit('/register');
    check(page.url() === base + '/login', 'registered: on to the sign-in');
    await state('login-registered');

    await page.fill('input[name="username"]', user);
    await page.fill('input[name="password"]', 'not the password');
    await submit('/login');
    check((await page.content()).includes('Email or Password is incorrect'), 'a wrong password is refused');
    await state('login-errors');
    await page.fill('input[name="password"]', password);
    await submit('/login');
    check(page.url() === base + '/account', 'signed in: the account page');
    await state('account');

    await page.goto(base + '/');
    await state('home-member');

    // Each card of the account page: refused, then saved.
    await page.goto(base + '/account');
    await page.fill('#firstname', 'G'.repeat(400));
    await submit('/account/profile');
    await state('account-names-error');
    await page.fill('#firstname', 'Grace Brewster');
    await submit('/account/profile');
    check((await page.content()).includes('Your details have been saved.'), 'the names are saved');
    await state('account-names-saved');

    await page.fill('#pw-current', 'not the password');
    await page.fill('#password', 'a new and longer passphrase');
    await submit('/account/password');
    check((await page.content()).includes('This is not your current password'), 'a wrong current password');
    await state('account-password-error');
    await page.fill('#pw-current', password);
    password = 'a new and longer passphrase';
    await page.fill('#password', password);
    await submit('/account/password');
    check((await page.content()).includes('Your password has been changed'), 'the password is changed');
    await state('account-password-saved');

    await page.fill('#email', 'not an address');
    await page.fill('#email-current', password);
    await submit('/account/email');
    await state('account-email-error');
    await page.fill('#email', email);
    await page.fill('#email-current', password);
    await submit('/account/email');
    check((await page.content()).includes('A link to confirm your new address is on its way.'), 'the change is sent');
    await state('account-email-sent');

    // Where the member is signed in: a phone signs in too, both are listed (also at a phone's
    // width), and the phone's sign-in is ended from here.
    const phoneContext = await browser.newContext({
      userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) ' +
        'Version/18.1 Mobile/15E148 Safari/604.1',
    });
    const phone = await phoneContext.newPage();
    await phone.goto(base + '/login');
    await phone.fill('input[name="username"]', user);
    await phone.fill('input[name="password"]', password);
    await Promise.all([phone.waitForNavigation(), phone.click('main form[action="/login"] [type="submit"]')]);
    check(phone.url() === base + '/account', 'the phone is signed in');
    await page.goto(base + '/account');
    check((await page.content()).includes('Safari on iPhone'), 'the phone is listed');
    await state('account-sign-ins');
    await page.setViewportSize({ width: 390, height: 844 });
    await state('account-sign-ins-phone');
    await page.setViewportSize({ width: 1280, height: 900 });
    await Promise.all([page.waitForNavigation(), page.click('#card-sign-ins button:has-text("End")')]);
    check((await page.content()).includes('That sign-in has ended'), 'the phone is signed out');
    await state('account-sign-in-ended');
    await phone.goto(base + '/account');
    check(phone.url().startsWith(base + '/login'), 'the phone is asked to sign in again');
    await phoneContext.close();

    const verifyLink = new URL(await linkInMail(mails, email, '/verify'));
    await page.goto(base + verifyLink.pathname + verifyLink.search);
    await state('verify');
    await page.goto(base + '/verify?token=' + 'A'.repeat(43));
    await state('verify-error');

    await page.goto(base + '/subscribe');
    await state('subscribe');

    await page.goto(base + '/logout');
    await state('logout');
    await submit('/logout');
    check(page.url() === base + '/', 'signed out: home');
    await state('home-signed-out');

    await page.goto(base + '/forgot');
    await state('forgot');
    await page.fill('input[name="email"]', email);
    await page.click('form[action="/forgot"] [type="submit"]');
    await page.waitForSelector('text=If an account uses this address, a link is on its way.');
    await state('forgot-sent');
    const resetLink = new URL(await linkInMail(mails, email, '/reset'));
    await page.goto(base + resetLink.pathname + resetLink.search);
    await state('reset');
    await page.fill('input[name="password"]', 'short');
    await submit('/reset');
    await state('reset-errors');
    await page.fill('input[name="password"]', 'yet another passphrase');
    await submit('/reset');
    check((await page.content()).includes('Your password has been changed'), 'the reset says so');
    await state('login-reset');
    await page.goto(base + '/reset?token=' + 'A'.repeat(43));
    await state('reset-invalid');

    await page.goto(base + '/no/such/page');
    await state('not-found');
  } finally {
    await browser.close();
  }
  if (failures.length > 0) {
    console.error(failures.join('\n'));
    console.error(`accessibility: ${failures.length} violation(s) in ${checked} page states`);
    process.exit(1);
  }
  console.log(`accessibility: ok (${checked} page states)`);
})().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
