'use strict';
// index.js finding the native module: the override, the prebuild, a source build, and the
// message when there is none.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { sheetPath } = require('./helpers');

const platformDir = `${process.platform}-${process.arch}`;
const made = [];
after(() => made.forEach((dir) => fs.rmSync(dir, { recursive: true, force: true })));

// Requires the package at `dir` in a fresh node; "function function" or "error <message>".
function load(dir, env = {}) {
  const script = `try { const a = require(${JSON.stringify(dir)}); console.log(typeof a.start, typeof a.cancel); }
    catch (e) { console.log('error', e.message); }`;
  const childEnv = { ...process.env, ...env };
  for (const [key, value] of Object.entries(childEnv)) if (value === undefined) delete childEnv[key];
  return execFileSync(process.execPath, ['-e', script], { env: childEnv, encoding: 'utf8' }).trim();
}

// A package folder holding the loader and the given module files (relative path -> source).
function packageWith(modules) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-web-auth-loader-'));
  made.push(dir);
  for (const file of ['index.js', 'binding.js', 'package.json']) fs.copyFileSync(path.join(__dirname, '..', file), path.join(dir, file));
  for (const [relative, source] of Object.entries(modules)) {
    fs.mkdirSync(path.dirname(path.join(dir, relative)), { recursive: true });
    if (Buffer.isBuffer(source)) fs.writeFileSync(path.join(dir, relative), source);
    else fs.copyFileSync(source, path.join(dir, relative));
  }
  return dir;
}

const noOverride = { QUORVEL_WEB_AUTH_ADDON: undefined };

test('the prebuild for this platform loads with no variable set', () => {
  const dir = packageWith({ [`prebuilds/${platformDir}/quorvel-web-auth.node`]: sheetPath });
  assert.equal(load(dir, noOverride), 'function function');
});

test('a prebuild this system cannot load gives way to a source build', () => {
  const dir = packageWith({
    [`prebuilds/${platformDir}/quorvel-web-auth.node`]: Buffer.from('not a shared object'),
    'build/Release/quorvel-web-auth.node': sheetPath,
  });
  assert.equal(load(dir, noOverride), 'function function');
  fs.rmSync(path.join(dir, 'build'), { recursive: true });
  assert.match(load(dir, noOverride), /^error quorvel-web-auth: the native module .*prebuilds.* could not be loaded: /);
});

test('without a module the message names the places looked in and how to get one', () => {
  const dir = packageWith({});
  const message = load(dir, noOverride);
  assert.match(message, new RegExp(`^error quorvel-web-auth: no native module for ${platformDir}`));
  assert.ok(message.includes(path.join(dir, 'prebuilds', platformDir, 'quorvel-web-auth.node')), message);
  assert.ok(message.includes(path.join(dir, 'build', 'Release', 'quorvel-web-auth.node')), message);
  assert.match(message, /Reinstall the package/);
});

test('QUORVEL_WEB_AUTH_ADDON names the module to load instead', () => {
  const dir = packageWith({});
  assert.equal(load(dir, { QUORVEL_WEB_AUTH_ADDON: sheetPath }), 'function function');
  const missing = path.join(dir, 'no-such-dir', 'quorvel-web-auth.node');
  const message = load(dir, { QUORVEL_WEB_AUTH_ADDON: missing });
  assert.match(message, /^error quorvel-web-auth: the native module .* does not exist/);
  assert.ok(message.includes(missing), message);
});
