'use strict';
// One sign-in state per JavaScript environment: worker_threads Workers next to the main thread.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { once } = require('node:events');
const { execFile } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { scriptedPath, sheetPath, loadScripted, settle, track } = require('./helpers');

const addon = loadScripted();

// A worker driving the scripted build by messages: "start", "cancel", {complete: [id, how, delayMs]},
// "close". It posts {sessions} after each start and {callback} for each callback.
const workerSource = `
  const { parentPort, workerData } = require('node:worker_threads');
  const addon = require(workerData);
  parentPort.on('message', (command) => {
    if (command === 'start') {
      addon.start('https://worker.example.test/', 'myapp', null, false, (error, url) =>
        parentPort.postMessage({ callback: { error: error && error.message, code: error && error.code, url } }));
      parentPort.postMessage({ sessions: addon.__test.sessions() });
    } else if (command === 'cancel') {
      addon.cancel();
    } else if (command === 'close') {
      parentPort.close();
    } else {
      addon.__test.complete(...command.complete);
    }
  });`;

function startWorker() {
  const worker = new Worker(workerSource, { eval: true, workerData: scriptedPath });
  const messages = [];
  let wake = () => {};
  worker.on('message', (message) => {
    messages.push(message);
    wake();
  });
  // The next message with `key`, waiting for it if need be.
  const next = async (key) => {
    for (;;) {
      const index = messages.findIndex((message) => key in message);
      if (index >= 0) return messages.splice(index, 1)[0][key];
      await new Promise((resolve) => (wake = resolve));
    }
  };
  return { worker, next, messages, send: (command) => worker.postMessage(command) };
}

test('a worker has a sign-in of its own: neither it nor the main thread supersedes or cancels the other', async () => {
  const mainSignIn = track(addon, { url: 'https://main.example.test/' });
  const mainSessions = addon.__test.sessions().length;
  const { worker, next, messages, send } = startWorker();
  send('start');
  const workerSessions = await next('sessions');
  assert.deepEqual(workerSessions.map((session) => [session.id, session.url, session.cancelled]),
    [[1, 'https://worker.example.test/', false]], 'the worker sees only its own sessions');
  assert.equal(addon.__test.sessions().length, mainSessions, 'and the main thread only its own');

  addon.cancel();
  assert.equal((await mainSignIn.first).error.message, 'Sign-in cancelled');
  await settle();
  assert.deepEqual(messages, [], 'cancel() on the main thread left the worker alone');

  // The worker's session completes on a thread of its own.
  send({ complete: [1, { url: 'myapp://from-worker' }, 5] });
  assert.deepEqual(await next('callback'), { error: null, code: null, url: 'myapp://from-worker' });

  // With nothing outstanding the worker ends by itself once its port closes.
  send('close');
  assert.deepEqual(await once(worker, 'exit'), [0]);
  assert.equal(mainSignIn.calls.length, 1);
});

test('a worker ended with a sign-in outstanding and a completion in flight leaves the main thread working', async () => {
  for (const delayMs of [0, 50]) {
    const { worker, next, send } = startWorker();
    send('start');
    await next('sessions');
    send({ complete: [1, { url: 'myapp://late' }, delayMs] });
    await worker.terminate();

    const signIn = track(addon);
    addon.__test.complete(signIn.id, { url: 'myapp://main' }, 5);
    assert.equal((await signIn.first).url, 'myapp://main');
    await settle(delayMs + 30);
    assert.equal(signIn.calls.length, 1);
  }
});

test('the sheet build refuses worker threads with a clear error and keeps working on the main thread', async () => {
  // In a child without a display: the main thread's sign-in then fails to start, through its
  // callback. Loaded first by the worker, the refused module is unloaded again when the worker
  // ends: nothing of it may be left registered for Node to call then.
  const script = (workerFirst) => `
    const { Worker } = require('node:worker_threads');
    const load = () => require(process.env.QUORVEL_WEB_AUTH_ADDON);
    const addon = ${workerFirst} ? null : load();
    const worker = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      try { require(process.env.QUORVEL_WEB_AUTH_ADDON); parentPort.postMessage('loaded'); }
      catch (error) { parentPort.postMessage(error.message); }\`, { eval: true });
    worker.on('message', (message) => console.log(JSON.stringify({ worker: message })));
    worker.on('exit', (code) => {
      console.log(JSON.stringify({ workerExit: code }));
      (addon ?? load()).start('https://a.test/', 'myapp', null, false,
        (error) => console.log(JSON.stringify({ main: error.message })));
    });`;
  const env = { ...process.env, QUORVEL_WEB_AUTH_ADDON: sheetPath };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  for (const workerFirst of [false, true]) {
    const stdout = await new Promise((resolve, reject) => {
      execFile(process.execPath, ['-e', script(workerFirst)], { env, timeout: 30_000 },
        (error, out) => (error ? reject(new Error(`worker first: ${workerFirst}: ${error.message}; ${out}`)) : resolve(out)));
    });
    assert.deepEqual(stdout.trim().split('\n').map((line) => JSON.parse(line)), [
      { worker: 'quorvel-web-auth: the sign-in sheet runs on the main thread only; load this module outside worker threads' },
      { workerExit: 0 },
      { main: 'The sign-in session could not start' },
    ], `worker first: ${workerFirst}`);
  }
});
