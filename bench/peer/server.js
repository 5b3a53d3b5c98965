// The benchmark peer: the anonymous home page and the signed-in account page as a site owner
// might write them on Node.js with Express 4 and pg, one process per core.
//
//   PORT=8080 SESSION_KEY=... DATABASE_URL=postgres://... UI_DIR=../../ui node server.js
'use strict';

const cluster = require('cluster');
const os = require('os');
const path = require('path');

const workers = Number(process.env.WORKERS || os.cpus().length);

if (cluster.isPrimary) {
  for (let i = 0; i < workers; i++) cluster.fork();
  cluster.on('exit', (w, code) => {
    if (code !== 0) console.error(`worker ${w.process.pid} exited with ${code}`);
  });
} else {
  const express = require('express');
  const { Pool } = require('pg');
  const { loadPages } = require('./templates');
  const { accountId, idCookie } = require('./session');

  const key = process.env.SESSION_KEY || '';
  const pool = new Pool({ connectionString: process.env.DATABASE_URL, max: 10 });
  const render = loadPages(process.env.UI_DIR || path.join(__dirname, '..', '..', 'ui'),
    ['index.html', 'account.html']);
  const accountQuery = 'SELECT id, username, color, firstname, lastname, email, created, stripe_id ' +
    'FROM accounts WHERE id = $1';

  const pad = (n) => String(n).padStart(2, '0');
  const readableUtc = (d) => `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ` +
    `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())} UTC`;

  const visitor = { values: { AuthenticatedUser: 0 }, sections: new Set(['SignedOut', 'NoActiveSubscription', 'NoClientSecret']) };

  const app = express();
  app.disable('x-powered-by');
  app.set('etag', false);

  app.get('/', (req, res) => {
    res.type('html').send(render('index.html', visitor));
  });

  app.get('/account', async (req, res, next) => {
    try {
      const id = accountId(key, idCookie(req.headers.cookie));
      if (id === 0) return res.redirect(303, '/login');
      const { rows } = await pool.query({ name: 'account', text: accountQuery, values: [id] });
      if (rows.length === 0) return res.redirect(303, '/login');
      const a = rows[0];
      const data = {
        values: {
          AuthenticatedUser: id, Account_ID: a.id, Account_Username: a.username,
          Account_Color: a.color, Account_Firstname: a.firstname, Account_Lastname: a.lastname,
          Account_Email: a.email, Account_Created: readableUtc(a.created), Account_StripeID: a.stripe_id,
        },
        sections: new Set(['SignedIn', 'NoActiveSubscription', 'NoClientSecret']),
      };
      res.type('html').send(render('account.html', data));
    } catch (err) {
      next(err);
    }
  });

  app.listen(Number(process.env.PORT || 8080), '127.0.0.1');
}
