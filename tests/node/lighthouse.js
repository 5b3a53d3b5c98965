// Lighthouse's four scores (performance, accessibility, best practices, SEO) for the home page,
// the sign-in page and the account page of a running server, in Debian's chromium with
// Lighthouse's default settings (a phone on a slow network, simulated). An account is made for
// the account page. Exits 1 when a score is below 100. Run on demand, e.g. against
// scripts/dev.sh:
//   cd tests/node && node lighthouse.js http://127.0.0.1:8080 [REPORT_DIR]
// REPORT_DIR, when given, receives each page's full report (NAME.report.html).
'use strict';
const fs = require('fs');
const path = require('path');

const [base, reports] = process.argv.slice(2);
if (!base) {
  console.error('usage: node lighthouse.js BASE_URL [REPORT_DIR]');
  process.exit(2);
}

// A new account, signed in: its session cookie ("name=value").
async function signedInCookie() {
  const user = 'lh' + Date.now().toString(36).slice(-8);
  const password = 'correct horse battery';
  const post = (route, fields) =>
    fetch(base + route, {
      method: 'POST',
      redirect: 'manual',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(fields).toString(),
    });
  const registered = await post('/register', { username: user, password, firstname: 'Light', lastname: 'House' });
  if (registered.status !== 303) throw new Error('registering answered ' + registered.status);
  const signedIn = await post('/login', { username: user, password });
  if (signedIn.status !== 303) throw new Error('signing in answered ' + signedIn.status);
  const cookie = (signedIn.headers.getSetCookie() || []).map((c) => c.split(';')[0]).find((c) => c.length > 0);
  if (!cookie) throw new Error('signing in set no cookie');
  return cookie;
}

(async () => {
  const { default: lighthouse } = await import('lighthouse');
  const chromeLauncher = await import('chrome-launcher');
  const cookie = await signedInCookie();
  const pages = [
    { name: 'home', path: '/' },
    { name: 'sign-in', path: '/login' },
    { name: 'account', path: '/account', headers: { Cookie: cookie } },
  ];
  const categories = ['performance', 'accessibility', 'best-practices', 'seo'];
  if (reports) fs.mkdirSync(reports, { recursive: true });
  let below = 0;
  for (const page of pages) {
    const chrome = await chromeLauncher.launch({
      chromePath: process.env.CHROMIUM || '/usr/bin/chromium',
      chromeFlags: ['--headless', '--no-sandbox'],
    });
    try {
      const result = await lighthouse(base + page.path, {
        port: chrome.port,
        output: 'html',
        logLevel: 'error',
        onlyCategories: categories,
        extraHeaders: page.headers,
      });
      const lhr = result.lhr;
      if (lhr.runtimeError) throw new Error(page.name + ': ' + lhr.runtimeError.message);
      const scores = categories.map((c) => Math.round(lhr.categories[c].score * 100));
      console.log(page.name.padEnd(8) + ' ' + categories.map((c, i) => `${c} ${scores[i]}`).join('  '));
      for (const [i, c] of categories.entries()) {
        if (scores[i] >= 100) continue;
        below++;
        // What kept the category from 100: its audits that did not pass.
        for (const ref of lhr.categories[c].auditRefs) {
          const audit = lhr.audits[ref.id];
          if (ref.weight > 0 && audit.score !== null && audit.score < 1)
            console.log(`  ${c}: ${audit.id} ${audit.displayValue || ''} (${audit.title})`);
        }
      }
      // Where the main thread's time went, when performance is short of 100.
      if (scores[0] < 100) {
        const tasks = lhr.audits['long-tasks'];
        if (tasks && tasks.details && tasks.details.items.length > 0)
          console.log('  long tasks: ' + tasks.details.items.map((t) => `${t.url} ${Math.round(t.duration)} ms at ${Math.round(t.startTime)}`).join(', '));
        const work = lhr.audits['mainthread-work-breakdown'];
        if (work && work.details)
          console.log('  main thread: ' + work.details.items.map((w) => `${w.groupLabel || w.group} ${Math.round(w.duration)} ms`).join(', '));
      }
      const blocking = lhr.audits['render-blocking-resources'];
      if (blocking && blocking.details && blocking.details.items.length > 0)
        console.log('  render-blocking: ' + blocking.details.items.map((i) => `${i.url} ${i.wastedMs} ms`).join(', '));
      if (reports) fs.writeFileSync(path.join(reports, page.name + '.report.html'), result.report);
    } finally {
      await chrome.kill();
    }
  }
  process.exit(below > 0 ? 1 : 0);
})().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
