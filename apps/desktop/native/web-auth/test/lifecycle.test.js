'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { loadScripted, settle, eventually, track } = require('./helpers');

const addon = loadScripted();
const complete = (id, how, delayMs) => addon.__test.complete(id, how, delayMs);
const session = (id) => addon.__test.sessions()[id - 1];

function assertError(call, message, code) {
  assert.ok(call.error instanceof Error, `an Error for ${message}`);
  assert.equal(call.error.message, message);
  assert.equal(call.error.code, code);
  assert.equal(call.url, null);
}

test('platform outcomes map onto the callback', async () => {
  const cases = [
    { how: { url: 'myapp://callback?code=abc&state=x' }, url: 'myapp://callback?code=abc&state=x' },
    { how: { error: 'cancelled' }, message: 'Sign-in cancelled', code: 'cancelled' },
    { how: { error: 'failed', description: 'The network connection was lost.' },
      message: 'The network connection was lost.', code: 'failed' },
    { how: { error: 'failed', description: 'The sign-in session could not start', reason: 'no display' },
      message: 'The sign-in session could not start', code: 'failed', reason: 'no display' },
    { how: { error: 'cancelled', reason: 'ignored on a cancellation' }, message: 'Sign-in cancelled', code: 'cancelled' },
    { how: { error: 'failed' }, message: 'Sign-in failed', code: 'failed' },
    { how: {}, message: 'Sign-in failed', code: 'failed' },
  ];
  for (const onThread of [false, true]) {
    for (const c of cases) {
      const signIn = track(addon);
      complete(signIn.id, c.how, onThread ? 0 : undefined);
      const call = await signIn.first;
      assert.equal(call.argc, 2);
      assert.equal(call.self, undefined);
      if (c.url) {
        assert.equal(call.error, null);
        assert.equal(call.url, c.url);
      } else {
        assertError(call, c.message, c.code);
        // A cause only where one is known, and never instead of the message.
        assert.equal(Object.hasOwn(call.error, 'reason'), c.reason !== undefined, JSON.stringify(c.how));
        if (c.reason !== undefined) assert.equal(call.error.reason, c.reason);
      }
      addon.cancel(); // after the clean-up or before it: never a second callback
      await settle();
      assert.equal(signIn.calls.length, 1, JSON.stringify(c.how));
    }
  }
});

test('a newer start supersedes, and the old session completing late changes nothing', async () => {
  let secondReturned = false;
  const first = track(addon);
  const second = track(addon);
  secondReturned = true;
  const call = await first.first;
  assert.ok(secondReturned);
  assertError(call, 'Sign-in superseded', 'cancelled');
  assert.equal(session(first.id).cancelled, true);

  // The superseded session's own completion, from another thread, after the newer start.
  complete(first.id, { url: 'myapp://late' }, 5);
  await eventually(() => session(first.id).completed, 'the late completion');
  await settle();
  assert.equal(first.calls.length, 1);
  assert.equal(second.calls.length, 0);
  // Its clean-up left the newer sign-in in place: cancel() still reaches it.
  addon.cancel();
  assertError(await second.first, 'Sign-in cancelled', 'cancelled');
  await settle();
  assert.equal(second.calls.length, 1);
});

test('cancel() and the platform cancelling too give one callback', async () => {
  for (const delayMs of [undefined, 0, 5]) {
    const signIn = track(addon);
    addon.cancel();
    assert.equal(session(signIn.id).cancelled, true);
    complete(signIn.id, { error: 'cancelled' }, delayMs);
    assertError(await signIn.first, 'Sign-in cancelled', 'cancelled');
    await settle();
    assert.equal(signIn.calls.length, 1);
  }
  // The platform's own outcome wins when it reaches the gate first.
  const signIn = track(addon);
  complete(signIn.id, { error: 'failed', description: 'TLS handshake failed' });
  addon.cancel();
  assertError(await signIn.first, 'TLS handshake failed', 'failed');
  await settle();
  assert.equal(signIn.calls.length, 1);
});

test('a session that does not start fails through the callback', async () => {
  const outstanding = track(addon);
  addon.__test.refuseNextStart();
  const refused = track(addon);
  assertError(await outstanding.first, 'Sign-in superseded', 'cancelled');
  assertError(await refused.first, 'The sign-in session could not start', 'failed');
  assert.equal(session(refused.id).started, false);
  addon.cancel(); // nothing outstanding any more
  await settle();
  assert.equal(session(refused.id).cancelled, false);
  assert.equal(refused.calls.length, 1);
  assert.equal(outstanding.calls.length, 1);
});

test('a start after a completion but before its clean-up', async () => {
  const done = track(addon);
  complete(done.id, { url: 'myapp://first' }); // its clean-up is still queued
  const next = track(addon);
  assert.equal((await done.first).url, 'myapp://first');
  await settle();
  assert.equal(done.calls.length, 1, 'no "Sign-in superseded" after the delivery');
  // The old clean-up saw a newer generation and left the new sign-in outstanding.
  addon.cancel();
  assertError(await next.first, 'Sign-in cancelled', 'cancelled');
});

test('random interleavings: every start gets exactly one callback and Node exits by itself', async () => {
  const fixture = path.join(__dirname, 'fixtures', 'stress.js');
  for (const seed of [1, 2, 3, 4]) {
    const { stdout } = await new Promise((resolve, reject) => {
      execFile(process.execPath, [fixture, String(seed), '400'], { timeout: 60_000, env: process.env },
        (error, out, err) => (error ? reject(Object.assign(error, { stderr: err, stdout: out })) : resolve({ stdout: out })));
    });
    const summary = JSON.parse(stdout.trim().split('\n').pop());
    assert.deepEqual(summary.problems, [], `seed ${seed}`);
    assert.equal(summary.callbacks, summary.starts, `seed ${seed}`);
    assert.ok(summary.starts >= 100, `seed ${seed} made ${summary.starts} starts`);
  }
});
