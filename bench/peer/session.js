// The signed "id" cookie the server sets at sign-in, checked the way the server checks it:
//   cookie = base64url(T "|" V "|" MAC), MAC = HMAC-SHA256(key, "id" "|" T "|" V),
//   V = base64url(values): version 1, count, then per value: key, kind (2 = account id), number.
'use strict';

const crypto = require('crypto');

const maxLength = 4096;
const maxAge = 30 * 24 * 3600;

function fromBase64url(text) {
  if (!/^[A-Za-z0-9_-]*={0,2}$/.test(text)) return null;
  return Buffer.from(text.replace(/-/g, '+').replace(/_/g, '/'), 'base64');
}

// An unsigned varint at bytes[at.i], advancing at.i; null when truncated or too long.
function varint(bytes, at) {
  let value = 0;
  let scale = 1;
  for (let n = 0; n < 10 && at.i < bytes.length; n++) {
    const b = bytes[at.i++];
    value += (b & 0x7f) * scale;
    if ((b & 0x80) === 0) return value;
    scale *= 128;
  }
  return null;
}

// The account id the cookie value carries, or 0 when it is not a valid signed value.
function accountId(key, cookieValue) {
  if (!cookieValue || cookieValue.length > maxLength) return 0;
  const outer = fromBase64url(cookieValue);
  if (!outer) return 0;
  const first = outer.indexOf(0x7c);
  const second = first < 0 ? -1 : outer.indexOf(0x7c, first + 1);
  if (second < 0) return 0;
  const signed = outer.subarray(0, second);
  const sum = outer.subarray(second + 1);
  const expected = crypto.createHmac('sha256', key).update('id|').update(signed).digest();
  if (sum.length !== expected.length || !crypto.timingSafeEqual(sum, expected)) return 0;
  const t = Number(outer.subarray(0, first).toString('latin1'));
  if (!Number.isInteger(t) || t + maxAge < Date.now() / 1000) return 0;
  const bytes = fromBase64url(outer.subarray(first + 1, second).toString('latin1'));
  if (!bytes || bytes[0] !== 1) return 0;
  const at = { i: 1 };
  const count = varint(bytes, at);
  for (let k = 0; count !== null && k < count; k++) {
    const len = varint(bytes, at);
    if (len === null || at.i + len + 1 > bytes.length) return 0;
    const name = bytes.subarray(at.i, at.i + len).toString('latin1');
    at.i += len;
    const kind = bytes[at.i++];
    const zigzag = varint(bytes, at);
    if (zigzag === null) return 0;
    const number = zigzag % 2 === 0 ? zigzag / 2 : -(zigzag + 1) / 2;
    if (name === 'id') return kind === 2 && number > 0 && number < 2 ** 31 ? number : 0;
  }
  return 0;
}

// The "id" cookie's value in a Cookie header, or ''.
function idCookie(header) {
  if (!header) return '';
  for (const part of header.split(';')) {
    const eq = part.indexOf('=');
    if (eq > 0 && part.slice(0, eq).trim() === 'id') return part.slice(eq + 1).trim();
  }
  return '';
}

module.exports = { accountId, idCookie };
