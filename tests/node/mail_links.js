// The links the server sends by mail, read from the folder where the test's SMTP server writes
// each message it receives (NNNNNN.eml).
'use strict';
const fs = require('fs');
const path = require('path');

// The newest link to urlPath ("/reset") in a mail to address, waiting up to 15 s for it to arrive.
async function linkInMail(mails, address, urlPath) {
  const pattern = new RegExp('https?://[^\\s]*' + urlPath.replace('/', '\\/') + '\\?token=[A-Za-z0-9_-]+');
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    let found = null;
    for (const name of fs.readdirSync(mails).filter((n) => n.endsWith('.eml')).sort()) {
      const text = fs.readFileSync(path.join(mails, name), 'utf8');
      if (!text.includes('RCPT TO:<' + address + '>')) continue;
      const m = text.match(pattern);
      if (m) found = m[0];
    }
    if (found) return found;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error('no mail with a ' + urlPath + ' link for ' + address);
}

module.exports = { linkInMail };
