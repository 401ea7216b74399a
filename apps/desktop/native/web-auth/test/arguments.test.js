'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { loadScripted, settle, eventually, track } = require('./helpers');

const addon = loadScripted();
const noop = () => {};

function sessionCount() {
  return addon.__test.sessions().length;
}

test('argument errors come in order and leave an outstanding sign-in alone', async () => {
  const outstanding = track(addon);
  const cases = [
    { args: ['https://a.test/', 'myapp', null, false], message: 'start needs 5 arguments' },
    { args: [1, 2, 3, 4], message: 'start needs 5 arguments' },
    { args: [], message: 'start needs 5 arguments' },
    { args: ['https://a.test/', 'myapp', null, false, 'cb'], message: 'callback must be a function' },
    { args: [1, '', 'x', 'y', 'not a function'], message: 'callback must be a function' },
    { args: ['https://a.test/', '', null, false, noop], message: 'a URL and a callback scheme are required' },
    { args: ['https://a.test/', 7, null, false, noop], message: 'a URL and a callback scheme are required' },
    { args: ['', 'myapp', null, false, noop], message: 'a URL and a callback scheme are required' },
    { args: ['not a url', 'myapp', null, false, noop], message: 'a URL and a callback scheme are required' },
    { args: ['/relative/path', 'myapp', null, false, noop], message: 'a URL and a callback scheme are required' },
    { args: ['https://a.test/%zz', 'myapp', null, false, noop], message: 'a URL and a callback scheme are required' },
    { args: [42, 'myapp', null, false, noop], message: 'a URL and a callback scheme are required' },
  ];
  const before = sessionCount();
  for (const { args, message } of cases) {
    assert.throws(() => addon.start(...args), { message }, `start(${args.map(String).join(', ')})`);
  }
  assert.equal(sessionCount(), before, 'no session was created by a rejected start');
  await settle();
  assert.equal(outstanding.calls.length, 0);
  assert.equal(addon.__test.sessions()[outstanding.id - 1].cancelled, false);

  addon.cancel();
  const { error, url } = await outstanding.first;
  assert.equal(error.message, 'Sign-in cancelled');
  assert.equal(url, null);
});

test('a sixth argument is ignored', async () => {
  const calls = [];
  let called;
  const first = new Promise((resolve) => (called = resolve));
  assert.equal(addon.start('https://a.test/', 'myapp', null, false, (e) => called(calls.push(e)), 'extra'), undefined);
  addon.cancel();
  await first;
  await settle();
  assert.equal(calls.length, 1);
  assert.equal(calls[0].message, 'Sign-in cancelled');
});

test('window handles and the ephemeral flag are read leniently', async () => {
  const id = 0x1c00007n;
  const eight = Buffer.alloc(8);
  eight.writeBigUInt64LE(id); // x86-64 and arm64 here: native order is little-endian
  const sixteen = Buffer.concat([eight, Buffer.alloc(8, 0xff)]);
  const cases = [
    { windowHandle: null, window: null },
    { windowHandle: 'window', window: null },
    { windowHandle: Buffer.alloc(4, 1), window: null },
    { windowHandle: Buffer.alloc(0), window: null },
    { windowHandle: eight, window: id },
    { windowHandle: sixteen, window: id },
    { ephemeral: 1, expectEphemeral: false },
    { ephemeral: 'x', expectEphemeral: false },
    { ephemeral: true, expectEphemeral: true },
  ];
  for (const c of cases) {
    const signIn = track(addon, c);
    const session = addon.__test.sessions()[signIn.id - 1];
    if ('window' in c) assert.equal(session.window, c.window, `window for ${String(c.windowHandle)}`);
    if ('expectEphemeral' in c) assert.equal(session.ephemeral, c.expectEphemeral, `ephemeral ${c.ephemeral}`);
    addon.cancel();
  }
  // A start without a window after one with a window does not keep the old one.
  track(addon, { windowHandle: eight });
  const later = track(addon, { windowHandle: null });
  assert.equal(addon.__test.sessions()[later.id - 1].window, null);
  addon.cancel();
  await settle();
});

test('cancel() with nothing outstanding returns undefined and calls nothing', async () => {
  const signIn = track(addon);
  addon.__test.complete(signIn.id, { url: 'myapp://done' });
  await signIn.first;
  await settle();
  assert.equal(addon.cancel(), undefined);
  assert.equal(addon.cancel('ignored', 1), undefined);
  await settle();
  assert.equal(signIn.calls.length, 1);
});

test('the callback never runs inside start() or cancel()', async () => {
  let inside = true;
  const order = [];
  const record = (label) => (error) => order.push({ label, inside, message: error && error.message });

  addon.__test.refuseNextStart();
  addon.start('https://a.test/', 'myapp', null, false, record('refused'));
  addon.start('https://a.test/', 'myapp', null, false, record('superseded'));
  addon.start('https://a.test/', 'myapp', null, false, record('cancelled'));
  addon.cancel();
  const signIn = track(addon);
  addon.__test.complete(signIn.id, { url: 'myapp://sync' }); // platform completing on this thread
  inside = false;
  assert.equal(signIn.calls.length, 0);
  await signIn.first;
  await eventually(() => order.length === 3, 'the three earlier callbacks');
  await settle();
  assert.deepEqual(
    order.map(({ label, inside: wasInside, message }) => [label, wasInside, message]),
    [
      ['refused', false, 'The sign-in session could not start'],
      ['superseded', false, 'Sign-in superseded'],
      ['cancelled', false, 'Sign-in cancelled'],
    ],
  );
  assert.equal(signIn.calls.length, 1);
  assert.equal(signIn.calls[0].url, 'myapp://sync');
});
