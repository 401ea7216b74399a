'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const index = path.join(__dirname, '..', 'index.js');

function load(addonPath) {
  const script = `try { const a = require(${JSON.stringify(index)}); console.log(typeof a.start, typeof a.cancel); }
    catch (e) { console.log('error', e.message); }`;
  return execFileSync(process.execPath, ['-e', script], {
    env: { ...process.env, QUORVEL_WEB_AUTH_ADDON: addonPath }, encoding: 'utf8' }).trim();
}

test('index.js loads the addon named by QUORVEL_WEB_AUTH_ADDON', () => {
  assert.equal(load(process.env.QUORVEL_WEB_AUTH_ADDON || require('./helpers').sheetPath), 'function function');
});

test('index.js says which path it tried and how to build when the addon is missing', () => {
  const missing = path.join(__dirname, 'no-such-dir', 'quorvel-web-auth.node');
  const message = load(missing);
  assert.match(message, /^error quorvel-web-auth: the native addon has not been built/);
  assert.ok(message.includes(missing), message);
  assert.match(message, /cmake --build/);
});
