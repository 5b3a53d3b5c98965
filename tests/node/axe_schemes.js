// axe-core over a page as it is shown, in the light and then the dark colour scheme, with a
// full-page screenshot of each. The checker is evaluated through the driver, so the page's
// Content-Security-Policy does not stand in its way, and once a page: the second scheme finds
// it still there.
'use strict';
const fs = require('fs');

const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// shotFor(scheme) names the screenshot's file; each(scheme, violations) is called after each
// scheme's check, while the page still shows that scheme.
async function checkSchemes(page, shotFor, each) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
    if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
    const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
    await page.screenshot({ path: shotFor(scheme), fullPage: true });
    await each(scheme, result.violations);
  }
}

// A violation as a failure's lines: the rule, then each element and what is wrong with it.
function describe(v) {
  const nodes = v.nodes.map((n) => '    ' + n.target.join(' ') + ': ' + n.failureSummary.replace(/\n/g, ' '));
  return `${v.id} [${v.impact}] ${v.help}\n${nodes.join('\n')}`;
}

module.exports = { checkSchemes, describe };
