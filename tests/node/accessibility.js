// Every state of every page checked with axe-core in headless Chromium, in the light and the
// dark colour scheme: signed out and in, each form with its messages, each success message, the
// pages reached through the links in the mail, and an unknown address. Any violation fails.
// Saves a screenshot of each state and scheme.
// Usage: node accessibility.js BASE_URL SCREENSHOT_DIR MAIL_DIR [passkeys | PAYMENTS_URL PAYMENTS_KEY WEBHOOK_SECRET]
// MAIL_DIR is the folder where the test's SMTP server writes each message it receives (NNNNNN.eml).
// The passkey states need a ceremony with the DevTools virtual authenticator, which browsers allow
// only on a host name ("localhost"), never an IP address, and only where the server's -baseurl is
// that very address: they are checked when BASE_URL's host is "localhost" ("passkeys" checks
// only them, after registering and signing in).
// With the payment service double's address and key and the site's webhook secret, the member's
// subscription is driven through every state (set at the double, announced by a signed event),
// and the home and account pages of each are checked, and shot at a phone's width as well.
'use strict';
const { chromium } = require('playwright-core');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { linkInMail } = require('./mail_links');
const { checkSchemes, describe } = require('./axe_schemes');

// The fourth argument is either "passkeys" or, with the two after it, the payment double.
const [base, shots, mails, ...rest] = process.argv.slice(2);
const only = rest[0] === 'passkeys' ? 'passkeys' : 'all';
const [payments, paymentsKey, webhookSecret] = only === 'passkeys' ? [] : rest;
if (!base || !shots || !mails) {
  console.error('usage: node accessibility.js BASE_URL SCREENSHOT_DIR MAIL_DIR');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

// The subscription states of the payment service, and cancellation at the period's end.
const billingStates = [
  ['trialing', false], ['active', false], ['active', true], ['past_due', false], ['unpaid', false],
  ['incomplete', false], ['paused', false], ['incomplete_expired', false], ['canceled', false],
];

// Sets the subscription at the double.
async function setSubscription(id, customer, status, cancelAtPeriodEnd) {
  const form = new URLSearchParams({
    status, customer, plan_name: 'Gold', current_period_end: '1894708800',
    cancel_at_period_end: cancelAtPeriodEnd ? 'true' : 'false',
  });
  const r = await fetch(payments + '/_test/subscriptions/' + id, {
    method: 'POST', body: form, headers: { Authorization: 'Bearer ' + paymentsKey },
  });
  check(r.ok, 'the double takes the subscription ' + status);
}

// Delivers an event to the site, signed as the payment service signs it.
let eventCount = 0;
async function deliver(type, object) {
  const body = JSON.stringify({
    id: 'evt_axe_' + Date.now().toString(36) + '_' + (++eventCount), object: 'event',
    api_version: '2024-04-10', created: Math.floor(Date.now() / 1000), type, data: { object },
  });
  const t = Math.floor(Date.now() / 1000);
  const v1 = crypto.createHmac('sha256', webhookSecret).update(t + '.' + body).digest('hex');
  const r = await fetch(base + '/webhook', {
    method: 'POST', body, headers: { 'Content-Type': 'application/json', 'Stripe-Signature': `t=${t},v1=${v1}` },
  });
  check(r.status === 200, type + ' is taken: ' + r.status);
}

// The authenticator code (RFC 6238: HMAC-SHA-1, 6 digits, 30 s) of a base32 key at a time.
function totp(base32, unixSeconds) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of base32.replace(/[\s=]/g, '').toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(unixSeconds / 30)));
  const mac = crypto.createHmac('sha1', key).update(counter).digest();
  const offset = mac[19] & 15;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1000000).padStart(6, '0');
}
const now = () => Date.now() / 1000;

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
    // VIEWPORT=390x844 checks (and shoots) every state at a phone's width instead.
    const [width, height] = (process.env.VIEWPORT || '1280x900').split('x').map(Number);
    const page = await browser.newPage({ viewport: { width, height } });
    // Nothing but this site: the pricing table's script from the payment service stays out.
    const origin = new URL(base).origin;
    await page.route('**/*', (route) => (route.request().url().startsWith(origin) ? route.continue() : route.abort()));
    // No transitions: colours are read in their final state.
    await page.emulateMedia({ reducedMotion: 'reduce' });

    // axe-core over the page as shown, in both schemes.
    const state = (name) => checkSchemes(page, (scheme) => path.join(shots, name + '-' + scheme + '.png'),
      (scheme, violations) => {
        checked++;
        for (const v of violations) failures.push(`${name} (${scheme}, ${page.url()}): ${describe(v)}`);
      });
    const submit = (action) =>
      Promise.all([page.waitForNavigation(), page.click(`main form[action="${action}"] [type="submit"]`)]);

    const user = 'axe' + Date.now().toString(36).slice(-8);
    const email = user + '@example.com';
    let password = 'correct horse battery';
    const passkeysToo = new URL(base).hostname === 'localhost';

    // The passkey card with a passkey, its forms refused, and the sign-in with a passkey that was
    // removed meanwhile. Starts and ends signed in on the account page.
    const passkeyStates = async () => {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('WebAuthn.enable', { enableUI: false });
      await cdp.send('WebAuthn.addVirtualAuthenticator', {
        options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
                   isUserVerified: true, automaticPresenceSimulation: true },
      });
      await page.goto(base + '/account');
      await page.fill('#passkey-new-name', 'Phone');
      // The first second factor: its recovery codes first, then the account page.
      await Promise.all([page.waitForURL(base + '/account/recovery-codes/new'),
                         page.click('[data-passkey-add] [type="submit"]')]);
      await state('recovery-codes-first-passkey');
      await Promise.all([page.waitForURL(base + '/account'), page.click('main a[href="/account"]')]);
      check((await page.content()).includes('Your passkey has been added'), 'a passkey is added');
      await state('account-passkey-added');
      await page.click('#card-passkeys summary');
      await state('account-passkey-open');
      await page.fill('input[id^="passkey-name-"]', ' ');
      await submit('/account/passkeys/rename');
      await state('account-passkey-rename-error');
      await page.fill('input[id^="passkey-password-"]', 'not the password');
      await submit('/account/passkeys/remove');
      check((await page.content()).includes('This is not your current password'), 'a wrong password keeps the passkey');
      await state('account-passkey-remove-error');
      await page.fill('input[id^="passkey-password-"]', password);
      await submit('/account/passkeys/remove');
      check((await page.content()).includes('Your passkey has been removed'), 'the passkey is removed');
      await state('account-passkey-removed');
      // The sign-in page's passkey button, refused: the authenticator still offers the passkey
      // the site no longer has.
      await submit('/logout');
      await page.addInitScript(() => {
        if (window.PublicKeyCredential) PublicKeyCredential.isConditionalMediationAvailable = () => Promise.resolve(false);
      });
      await page.goto(base + '/login');
      await page.click('[data-passkey-button]');
      await page.waitForSelector('.passkey-status.is-error');
      await state('login-passkey-refused');
      await page.fill('input[name="username"]', user);
      await page.fill('input[name="password"]', password);
      await submit('/login');
      check(page.url() === base + '/account', 'signed in again');
    };

    states: {
    if (only === 'passkeys') {
      await page.goto(base + '/register');
      await page.fill('input[name="username"]', user);
      await page.fill('input[name="password"]', password);
      await page.fill('input[name="firstname"]', 'Grace');
      await page.fill('input[name="lastname"]', 'Hopper');
      await submit('/register');
      await state('login-passkey-button');
      await page.fill('input[name="username"]', user);
      await page.fill('input[name="password"]', password);
      await submit('/login');
      await passkeyStates();
      break states;
    }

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

    if (payments) {
      // Every subscription state, on the home and account pages, in light and dark and at a
      // phone's width.
      await page.goto(base + '/account');
      const customer = (await page.textContent('dd.mono')).trim();
      check(customer.startsWith('cus_'), 'the member has a customer');
      const sub = 'sub_axe_' + Date.now().toString(36);
      await setSubscription(sub, customer, 'incomplete', false);
      await deliver('checkout.session.completed',
                    { id: 'cs_' + sub, object: 'checkout.session', customer, subscription: sub });
      for (const [status, ending] of billingStates) {
        const name = status.replace(/_/g, '-') + (ending ? '-ending' : '');
        await setSubscription(sub, customer, status, ending);
        await deliver('customer.subscription.updated', { id: sub, object: 'subscription', status, customer });
        for (const [where, url] of [['home', '/'], ['account', '/account']]) {
          await page.goto(base + url);
          await state(`billing-${name}-${where}`);
          await page.setViewportSize({ width: 390, height: 844 });
          for (const scheme of ['light', 'dark']) {
            await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
            await page.screenshot({ path: path.join(shots, `billing-${name}-${where}-phone-${scheme}.png`), fullPage: true });
          }
          await page.setViewportSize({ width: 1280, height: 900 });
        }
        if (status === 'past_due') {
          // A subscription that goes on: the plans page sends the member to the billing portal.
          await page.goto(base + '/subscribe');
          check((await page.content()).includes('You have a membership already.'), 'no second subscription offered');
          await state('billing-past-due-subscribe');
        }
      }
    }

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

    // Your data: refused without the right password, then saved as a JSON file.
    await page.fill('#export-current', 'not the password');
    await submit('/account/export');
    check((await page.content()).includes('This is not your current password'), 'the data needs the password');
    await state('account-data-error');
    await page.fill('#export-current', password);
    const [download] = await Promise.all([
      page.waitForEvent('download'), page.click('main form[action="/account/export"] [type="submit"]')]);
    check(download.suggestedFilename().endsWith('.json'), 'the data is a JSON file');
    const data = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
    check(data.account.username === user && data.account.first_name === 'Grace Brewster', 'the file holds the account');
    if (passkeysToo) await passkeyStates();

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

    // Two-step sign-in: set up (a wrong code first), the recovery codes, the card when on.
    await page.goto(base + '/account/two-factor');
    await state('two-factor-setup');
    const key = (await page.textContent('#totp-key')).trim();
    const right = totp(key, now());
    await page.fill('#code', right === '000000' ? '111111' : '000000');
    await page.fill('#enrol-current', password);
    await submit('/account/two-factor');
    check((await page.content()).includes('This code is not right'), 'a wrong set-up code is refused');
    await state('two-factor-setup-errors');
    await page.fill('#code', totp(key, now()));
    await page.fill('#enrol-current', password);
    await submit('/account/two-factor');
    check((await page.$$('ol.recovery-codes li')).length === 10, 'ten recovery codes are shown');
    await state('recovery-codes');
    await page.goto(base + '/account');
    await state('account-two-step-on');
    await page.goto(base + '/account/two-factor');
    await state('two-factor-on');

    // The page's own clock, so that its wait for the plans can be passed over at once.
    await page.clock.install();
    await page.goto(base + '/subscribe');
    await state('subscribe');
    // The payment service's script is kept out: after its wait the page says the plans cannot be
    // shown and offers to try again.
    if ((await page.content()).includes('data-pricing-failed')) {
      await page.clock.runFor(10000);
      await page.waitForSelector('[data-pricing-failed]:not([hidden])', { timeout: 30000 });
      check(await page.isVisible('text=The membership plans cannot be shown.'), 'the table that did not load is named');
      check(await page.isVisible('a:has-text("Try again")'), 'trying again is offered');
      await state('subscribe-plans-failed');
    }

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
    // The reset kept two-step sign-in: the second step, a wrong code, then the right one.
    await page.fill('input[name="username"]', user);
    await page.fill('input[name="password"]', 'yet another passphrase');
    await submit('/login');
    check(page.url() === base + '/login/second-factor', 'the password leads to the second step');
    await state('second-factor');
    await page.fill('#code', 'abcde-fghjk');
    await submit('/login/second-factor');
    check((await page.content()).includes('This code is not right'), 'a wrong code is refused');
    await state('second-factor-errors');
    await page.fill('#code', totp(key, now() + 30));
    await submit('/login/second-factor');
    check(page.url() === base + '/account', 'the code signs in');
    await page.goto(base + '/logout');
    await submit('/logout');
    await page.goto(base + '/reset?token=' + 'A'.repeat(43));
    await state('reset-invalid');

    await page.goto(base + '/no/such/page');
    await state('not-found');
    }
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
