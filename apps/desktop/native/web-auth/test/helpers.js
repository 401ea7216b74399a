'use strict';
// Shared by the addon's tests: loading the builds and waiting for callbacks.
const path = require('node:path');

const repoBuild = path.join(__dirname, '..', '..', '..', '..', '..', 'build', 'lib');
const scriptedPath =
  process.env.QUORVEL_WEB_AUTH_SCRIPTED_ADDON || path.join(repoBuild, 'quorvel-web-auth-scripted.node');
const sheetPath = process.env.QUORVEL_WEB_AUTH_ADDON || path.join(repoBuild, 'quorvel-web-auth.node');

function loadScripted() {
  return require(scriptedPath);
}

// Lets every queued thread-safe call (callbacks, clean-ups) run: for checking that nothing
// more comes. What must come is waited for (a callback's promise, eventually).
function settle(ms = 30) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits (up to `ms`) until `probe` gives a truthy value, and returns it.
async function eventually(probe, what, ms = 20_000) {
  for (const endAt = Date.now() + ms; Date.now() < endAt; await pause(20)) {
    const value = await probe();
    if (value) return value;
  }
  throw new Error(`timed out waiting for ${what}`);
}

// start() with a callback that records every call; `first` resolves on the first one.
function track(addon, args = {}) {
  const calls = [];
  let resolveFirst;
  const first = new Promise((resolve) => (resolveFirst = resolve));
  const callback = function (error, url) {
    calls.push({ error, url, self: this, argc: arguments.length });
    resolveFirst(calls[0]);
  };
  addon.start(
    args.url ?? 'https://sign-in.example.test/login',
    args.scheme ?? 'myapp',
    args.windowHandle ?? null,
    args.ephemeral ?? false,
    callback,
  );
  const sessions = addon.__test ? addon.__test.sessions() : [];
  return { calls, first, id: sessions.length ? sessions[sessions.length - 1].id : 0 };
}

module.exports = { scriptedPath, sheetPath, loadScripted, settle, pause, eventually, track };
