// Signs an event payload with the payment service's official library, so that the server's
// signature check is tried against an implementation that is not ours.
//
// Usage: node sign.js SECRET TIMESTAMP < payload
// Prints the "Stripe-Signature" header value for the payload read from standard input.
'use strict';

const Stripe = require('stripe');

async function main() {
  const [secret, timestamp] = process.argv.slice(2);
  if (!secret || !timestamp) {
    process.stderr.write('usage: node sign.js SECRET TIMESTAMP < payload\n');
    process.exit(2);
  }
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  const payload = Buffer.concat(chunks).toString('utf8');
  const stripe = Stripe('sk_test_unused');
  const header = stripe.webhooks.generateTestHeaderString({
    payload,
    secret,
    timestamp: Number(timestamp),
  });
  process.stdout.write(header + '\n');
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack ? err.stack : err) + '\n');
  process.exit(1);
});
