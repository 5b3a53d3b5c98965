// The admin pages checked with axe-core in headless Chromium, light and dark, on a desktop and a
// phone-sized screen: the members list (with rows, and with none), a member's page, a
// confirmation, an action done, and the page asking an administrator for two-step sign-in. Any
// violation fails; a screenshot of each state is saved.
// Usage: node admin_pages.js BASE_URL SCREENSHOT_DIR ADMIN_COOKIE NO_FACTOR_COOKIE MEMBER_ID
// The cookies are "id=..." pairs of a signed-in administrator with a second factor on and of
// one without.
'use strict';
const { chromium } = require('playwright-core');
const fs = require('fs');
const path = require('path');
const { checkSchemes, describe } = require('./axe_schemes');

const [base, shots, adminCookie, noFactorCookie, memberId] = process.argv.slice(2);
if (!base || !shots || !adminCookie || !noFactorCookie || !memberId) {
  console.error('usage: node admin_pages.js BASE_URL SCREENSHOT_DIR ADMIN_COOKIE NO_FACTOR_COOKIE MEMBER_ID');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

function cookieOf(pair) {
  const eq = pair.indexOf('=');
  return { name: pair.slice(0, eq), value: pair.slice(eq + 1), url: base };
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
    for (const [device, viewport] of [['desktop', { width: 1280, height: 900 }], ['phone', { width: 375, height: 740 }]]) {
      const context = await browser.newContext({ viewport });
      const page = await context.newPage();
      const origin = new URL(base).origin;
      await page.route('**/*', (route) => (route.request().url().startsWith(origin) ? route.continue() : route.abort()));
      const state = (name) => checkSchemes(page, (scheme) => path.join(shots, `${name}-${device}-${scheme}.png`),
        async (scheme, violations) => {
          checked++;
          for (const v of violations) failures.push(`${name} (${device}, ${scheme}, ${page.url()}): ${describe(v)}`);
          // Nothing wider than the screen but the table, which scrolls inside its box.
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          if (overflow > 0) failures.push(`${name} (${device}, ${scheme}): the page is ${overflow}px wider than the screen`);
        });

      await context.addCookies([cookieOf(noFactorCookie)]);
      await page.goto(base + '/admin/members');
      await state('admin-gate');

      await context.clearCookies();
      await context.addCookies([cookieOf(adminCookie)]);
      await page.goto(base + '/admin/members');
      await state('admin-members');
      await page.goto(base + '/admin/members?q=no-such-member-anywhere');
      await state('admin-members-none');
      await page.goto(base + '/admin/members/' + memberId);
      await state('admin-member');
      await Promise.all([page.waitForNavigation(), page.click(`form[action="/admin/members/${memberId}/end-sign-ins"] [type="submit"]`)]);
      await state('admin-confirm');
      await Promise.all([page.waitForNavigation(), page.click('main form [type="submit"]')]);
      if (!(await page.content()).includes('Every sign-in of the account has ended.')) failures.push('the action was not done');
      await state('admin-member-done');
      await context.close();
    }
  } finally {
    await browser.close();
  }
  console.log(`${checked} page states checked`);
  if (failures.length) {
    console.error(failures.join('\n'));
    process.exit(1);
  }
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
