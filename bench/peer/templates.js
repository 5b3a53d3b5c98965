// A small cached template engine for the peer: the same ui/*.html files the server uses, with
// {{Name}} (HTML-escaped), {{#Section}}...{{/Section}}, {{>PAGE}}, {{! comments}} and an
// opening {{%pragma}} that is ignored. Each file is compiled once, at start-up.
'use strict';

const fs = require('fs');
const path = require('path');

const escapes = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function escapeHtml(value) {
  const s = String(value);
  return /[&<>"']/.test(s) ? s.replace(/[&<>"']/g, (c) => escapes[c]) : s;
}

// The file's text as a tree of nodes: strings, {v: name}, {s: name, body: [...]}, {page: true}.
function compile(text, file) {
  const root = [];
  const stack = [{ name: null, body: root }];
  let at = 0;
  for (;;) {
    const open = text.indexOf('{{', at);
    const top = stack[stack.length - 1];
    if (open < 0) {
      if (at < text.length) top.body.push(text.slice(at));
      break;
    }
    if (open > at) top.body.push(text.slice(at, open));
    const close = text.indexOf('}}', open + 2);
    if (close < 0) throw new Error(`${file}: unclosed marker`);
    const marker = text.slice(open + 2, close).trim();
    at = close + 2;
    // A marker alone on its line takes its line ending with it, as the server's engine does.
    const standalone = marker[0] === '#' || marker[0] === '/' || marker[0] === '!' || marker[0] === '%';
    if (standalone && text[at] === '\n') at += 1;
    switch (marker[0]) {
      case '!':
      case '%':
        break;
      case '#': {
        const section = { s: marker.slice(1).trim(), body: [] };
        top.body.push(section);
        stack.push({ name: section.s, body: section.body });
        break;
      }
      case '/':
        if (top.name !== marker.slice(1).trim()) throw new Error(`${file}: mismatched {{${marker}}}`);
        stack.pop();
        break;
      case '>':
        top.body.push({ page: true });
        break;
      default:
        top.body.push({ v: marker.split(':')[0].trim() });
    }
  }
  if (stack.length !== 1) throw new Error(`${file}: unclosed section`);
  return root;
}

function expand(nodes, data, page, out) {
  for (const n of nodes) {
    if (typeof n === 'string') out.push(n);
    else if (n.v !== undefined) out.push(escapeHtml(data.values[n.v] ?? ''));
    else if (n.s !== undefined) {
      if (data.sections.has(n.s)) expand(n.body, data, null, out);
    } else if (n.page && page) expand(page, data, null, out);
  }
  return out;
}

// Loads ui/base.html and the given page files from dir once; render(name, data) gives the page.
// data: { values: {Name: value}, sections: Set of shown section names }.
function loadPages(dir, names) {
  const read = (name) => compile(fs.readFileSync(path.join(dir, name), 'utf8'), name);
  const base = read('base.html');
  const pages = new Map(names.map((n) => [n, read(n)]));
  return (name, data) => expand(base, data, pages.get(name), []).join('');
}

module.exports = { loadPages, escapeHtml };
