// Passkeys in headless Chromium with the DevTools virtual authenticator (CTAP2, internal
// transport, resident keys, user verification): register, add a passkey from the account page
// (the first second factor: ten recovery codes shown once, downloaded), add and remove a second
// one (no new codes), sign out, sign in with the passkey and no password, rename it, see a copy
// of it whose counter went back refused, refuse its removal with a wrong password, remove it with
// the right one (the recovery codes go with it). Saves a screenshot of each state (light, dark,
// phone).
// Writes the registration and authentication responses the browser sent, with the challenges
// and the site's address, to RECORD_DIR (tests/webauthn/ keeps such a recording as fixtures).
// Usage: node passkeys_journey.js BASE_URL SCREENSHOT_DIR RECORD_DIR
'use strict';
const { chromium } = require('playwright-core');
const path = require('path');
const fs = require('fs');

const [base, shots, recordDir] = process.argv.slice(2);
if (!base || !shots || !recordDir) {
  console.error('usage: node passkeys_journey.js BASE_URL SCREENSHOT_DIR RECORD_DIR');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });
fs.mkdirSync(recordDir, { recursive: true });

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
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    const violations = [];
    page.on('console', (msg) => {
      if (msg.type() === 'error' && /Content.Security.Policy/i.test(msg.text())) violations.push(msg.text());
    });
    await page.addInitScript(() => {
      // Where the test asks, the browser says it has no conditional mediation, so that the
      // button is what signs in.
      if (window.localStorage.getItem('no-conditional') && window.PublicKeyCredential) {
        PublicKeyCredential.isConditionalMediationAvailable = () => Promise.resolve(false);
      }
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error('Content Security Policy violation: ' + e.violatedDirective + ' ' + e.blockedURI);
      });
    });

    // The virtual authenticator: a platform authenticator with resident keys that verifies the user.
    const cdp = await context.newCDPSession(page);
    await cdp.send('WebAuthn.enable', { enableUI: false });
    const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
      options: {
        protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
        isUserVerified: true, automaticPresenceSimulation: true,
      },
    });

    // What the browser sends and what the server answers on the passkey routes, recorded.
    const record = {};
    page.on('request', (req) => {
      const u = new URL(req.url());
      // The first passkey's registration (the second one's is not recorded).
      if (req.method() === 'POST' && u.pathname === '/account/passkeys' && !record.registration) {
        record.registration = JSON.parse(req.postData());
      }
      if (req.method() === 'POST' && u.pathname === '/login/passkey') record.authentication = JSON.parse(req.postData());
    });
    page.on('response', async (res) => {
      const u = new URL(res.url());
      if (u.pathname === '/account/passkeys/options' && !record.creationOptions) {
        record.creationOptions = await res.json().catch(() => null);
      }
      if (u.pathname === '/login/passkey/options') {
        const options = await res.json().catch(() => null);
        record.requestOptions = record.requestOptions || [];
        record.requestOptions.push(options);
      }
    });

    const shot = async (name) => {
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.screenshot({ path: path.join(shots, name + '-' + scheme + '.png'), fullPage: true });
      }
      await page.setViewportSize({ width: 375, height: 740 });
      await page.emulateMedia({ colorScheme: 'light' });
      await page.screenshot({ path: path.join(shots, name + '-phone.png'), fullPage: true });
      await page.setViewportSize({ width: 1280, height: 900 });
    };

    const user = 'pk' + Date.now().toString(36).slice(-8);
    const password = 'correct horse battery';
    await page.goto(base + '/register');
    await page.fill('input[name="username"]', user);
    await page.fill('input[name="password"]', password);
    await page.fill('input[name="firstname"]', 'Grace');
    await page.fill('input[name="lastname"]', 'Hopper');
    await page.fill('input[name="email"]', user + '@example.com');
    await Promise.all([page.waitForURL(base + '/login'), page.click('form[action="/register"] [type="submit"]')]);
    await page.fill('input[name="username"]', user);
    await page.fill('input[name="password"]', password);
    await Promise.all([page.waitForURL(base + '/account'), page.click('form[action="/login"] [type="submit"]')]);
    check((await page.textContent('#card-passkeys')).includes('You have no passkeys yet'), 'no passkeys at first');
    await page.locator('#card-passkeys').scrollIntoViewIfNeeded();
    await shot('passkeys-01-none');

    // Add one. It is the account's first second factor, so the site shows ten recovery codes
    // once, with their download, before the account page.
    await page.fill('#passkey-new-name', 'Work laptop');
    await Promise.all([page.waitForURL(base + '/account/recovery-codes/new'),
                       page.click('[data-passkey-add] [type="submit"]')]);
    const codes = (await page.locator('ol.recovery-codes li').allTextContents()).map((c) => c.trim());
    check(codes.length === 10, 'ten recovery codes, not ' + codes.length);
    check(codes.every((c) => /^[0-9a-hjkmnp-tv-z]{5}-[0-9a-hjkmnp-tv-z]{5}$/.test(c)), 'codes shaped xxxxx-xxxxx: ' + codes);
    check(new Set(codes).size === 10, 'ten different codes');
    await shot('passkeys-02a-recovery-codes');
    const [download] = await Promise.all([page.waitForEvent('download'),
                                          page.click('form[action="/account/recovery-codes/download"] [type="submit"]')]);
    check(download.suggestedFilename() === 'recovery-codes.txt', 'the download is a text file');
    const file = fs.readFileSync(await download.path(), 'utf8');
    check(codes.every((c) => file.includes(c + '\n')), 'the download holds the codes');
    // Whether the codes shown are still the account's unused codes (the download answers 409 once not).
    const codesHeld = async () =>
      (await page.request.post(base + '/account/recovery-codes/download', { form: { codes: codes.join(' ') } })).status() === 200;
    await Promise.all([page.waitForURL(base + '/account'), page.click('main a[href="/account"]')]);
    await page.waitForSelector('text=Your passkey has been added');
    check((await page.textContent('#card-passkeys')).includes('Work laptop'), 'the new passkey is listed by its name');
    check((await page.textContent('#card-passkeys')).includes('not used yet'), 'the new passkey was not used yet');
    const { credentials } = await cdp.send('WebAuthn.getCredentials', { authenticatorId });
    check(credentials.length === 1 && credentials[0].isResidentCredential, 'the authenticator holds one resident credential');
    await shot('passkeys-02-added');
    // Shown once: the page sends a second visit on to the account.
    await page.goto(base + '/account/recovery-codes/new');
    check(page.url() === base + '/account', 'the codes are not shown twice: ' + page.url());

    // A second passkey makes no new codes and goes straight back to the account. The site
    // excludes the passkey it has, so the authenticator's copy is set aside meanwhile.
    const [workLaptop] = credentials;
    await cdp.send('WebAuthn.removeCredential', { authenticatorId, credentialId: workLaptop.credentialId });
    await page.fill('#passkey-new-name', 'Spare key');
    await Promise.all([page.waitForNavigation(), page.click('[data-passkey-add] [type="submit"]')]);
    await page.waitForSelector('text=Your passkey has been added');
    check(page.url() === base + '/account', 'a second passkey shows no recovery codes: ' + page.url());
    check((await page.textContent('#card-passkeys')).includes('Spare key'), 'the second passkey is listed');
    check(await codesHeld(), 'the first codes still hold after a second passkey');
    // Removing it (not the last second factor) keeps the codes.
    const spare = page.locator('li.passkey', { hasText: 'Spare key' });
    await spare.locator('summary').click();
    await spare.locator('input[name="current_password"]').fill(password);
    await Promise.all([page.waitForNavigation(), spare.locator('form[action="/account/passkeys/remove"] [type="submit"]').click()]);
    await page.waitForSelector('text=Your passkey has been removed');
    check(!(await page.textContent('#card-passkeys')).includes('Spare key'), 'the second passkey is gone');
    check(await codesHeld(), 'the codes stay while a passkey is left');
    const [spareCredential] = (await cdp.send('WebAuthn.getCredentials', { authenticatorId })).credentials;
    await cdp.send('WebAuthn.removeCredential', { authenticatorId, credentialId: spareCredential.credentialId });
    await cdp.send('WebAuthn.addCredential', { authenticatorId, credential: workLaptop });

    // Sign out, then sign in with the passkey alone: first as the browser offers it with the
    // name field (conditional mediation; the virtual authenticator picks it at once), then with
    // the button.
    await page.goto(base + '/logout');
    await Promise.all([page.waitForURL(base + '/'), page.click('main form[action="/logout"] [type="submit"]')]);
    await Promise.all([page.waitForURL(base + '/account'), page.goto(base + '/login')]);
    check((await page.textContent('main')).includes(user), 'signed in through the name field\'s passkey');
    await page.goto(base + '/logout');
    await Promise.all([page.waitForURL(base + '/'), page.click('main form[action="/logout"] [type="submit"]')]);
    await page.evaluate(() => window.localStorage.setItem('no-conditional', '1'));
    // A member page asked for while signed out is remembered, and the passkey sign-in returns there.
    await page.goto(base + '/subscribe', { waitUntil: 'domcontentloaded' });
    check(page.url() === base + '/login', 'a member page sends a signed-out visitor to sign in');
    await page.waitForSelector('[data-passkey-button]', { state: 'visible' });
    check(await page.getAttribute('#username', 'autocomplete') === 'username webauthn', 'the name field offers passkeys');
    await shot('passkeys-03-sign-in');
    await Promise.all([page.waitForURL(base + '/subscribe', { waitUntil: 'commit' }), page.click('[data-passkey-button]')]);
    await page.goto(base + '/account');
    const account = await page.textContent('main');
    check(account.includes(user), 'signed in with the passkey as the member');
    check(/last used \d{4}-\d\d-\d\d/.test(await page.textContent('#card-passkeys')), 'the passkey shows when it was last used');

    // Rename it.
    await page.click('#card-passkeys summary');
    await page.fill('input[name="name"][id^="passkey-name-"]', 'Laptop at work');
    await Promise.all([page.waitForNavigation(), page.click('form[action="/account/passkeys/rename"] [type="submit"]')]);
    check((await page.textContent('#card-passkeys')).includes('Laptop at work'), 'renamed');

    // A copy of the passkey whose counter is behind the site's (as a cloned authenticator's
    // would be) does not sign in; the server logs it.
    const [held] = (await cdp.send('WebAuthn.getCredentials', { authenticatorId })).credentials;
    await cdp.send('WebAuthn.removeCredential', { authenticatorId, credentialId: held.credentialId });
    await cdp.send('WebAuthn.addCredential', { authenticatorId, credential: { ...held, signCount: 0 } });
    await page.goto(base + '/logout');
    await Promise.all([page.waitForURL(base + '/'), page.click('main form[action="/logout"] [type="submit"]')]);
    await page.goto(base + '/login');
    await page.click('[data-passkey-button]');
    await page.waitForSelector('.passkey-status.is-error');
    check(page.url() === base + '/login', 'a passkey whose counter went back does not sign in');

    // The authenticator's own copy back. A passkey is a second factor too: the password alone
    // leads to the second step, which the passkey finishes.
    await cdp.send('WebAuthn.removeCredential', { authenticatorId, credentialId: held.credentialId });
    await cdp.send('WebAuthn.addCredential', { authenticatorId, credential: held });
    await page.fill('input[name="username"]', user);
    await page.fill('input[name="password"]', password);
    await Promise.all([page.waitForURL(/\/login\/second-factor/), page.click('form[action="/login"] [type="submit"]')]);
    await page.waitForSelector('[data-passkey-button]', { state: 'visible' });
    await shot('passkeys-03b-second-step');
    await Promise.all([page.waitForURL(base + '/account'), page.click('[data-passkey-button]')]);
    check((await page.textContent('main')).includes(user), 'signed in with password and passkey');

    // Removing needs the current password.
    await page.click('#card-passkeys summary');
    await page.fill('input[name="current_password"][id^="passkey-password-"]', 'not the password');
    await Promise.all([page.waitForNavigation(), page.click('form[action="/account/passkeys/remove"] [type="submit"]')]);
    check((await page.textContent('#card-passkeys')).includes('This is not your current password'), 'a wrong password is refused');
    check((await page.textContent('#card-passkeys')).includes('Laptop at work'), 'the passkey stays');
    await page.locator('#card-passkeys').scrollIntoViewIfNeeded();
    await shot('passkeys-04-remove-refused');
    await page.fill('input[name="current_password"][id^="passkey-password-"]', password);
    await Promise.all([page.waitForNavigation(), page.click('form[action="/account/passkeys/remove"] [type="submit"]')]);
    await page.waitForSelector('text=Your passkey has been removed');
    check((await page.textContent('#card-passkeys')).includes('You have no passkeys yet'), 'removed');
    check(!(await codesHeld()), 'the recovery codes went with the last second factor');

    // The passkey that is gone signs nobody in.
    await page.goto(base + '/logout');
    await Promise.all([page.waitForURL(base + '/'), page.click('main form[action="/logout"] [type="submit"]')]);
    await page.goto(base + '/login');
    await page.click('[data-passkey-button]');
    await page.waitForSelector('.passkey-status.is-error');
    check(page.url() === base + '/login', 'a removed passkey does not sign in');
    await shot('passkeys-05-refused');

    check(record.registration && record.authentication && record.creationOptions, 'the responses were recorded');
    fs.writeFileSync(path.join(recordDir, 'recorded.json'), JSON.stringify({ base, ...record }, null, 2) + '\n');
    check(violations.length === 0, 'no Content-Security-Policy violation: ' + violations.join(' | '));
    console.log('passkeys journey: ok');
  } finally {
    await browser.close();
  }
})().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
