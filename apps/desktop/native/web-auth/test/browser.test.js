'use strict';
// startInBrowser with a stand-in default browser (fixtures/record-url.sh, picked through a
// private HOME's mimeapps.list): what the loopback listener answers, when the callback comes,
// and how the browser sign-in and the sheet end each other. The scripted build stands in for
// the sheet.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile, spawn } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { scriptedPath, loadScripted, settle, track } = require('./helpers');
const { browserHome, openedUrls, eventually, rawRequest, request, refused } = require('./browser-support');
const { startXvfb, runOn, windowHandle, killChildren } = require('./x11-support');

const browser = browserHome();
Object.assign(process.env, browser.env); // before the first launch reads them
const addon = loadScripted();
const children = new Set();
after(async () => {
  await killChildren(children);
  browser.remove();
});

const authorize = 'https://idp.example.test/authorize?client_id=app&response_type=code';

// startInBrowser with a callback that records every call; `first` resolves on the first one.
function trackBrowser({ build = (uri) => `${authorize}&state=s%2Bt&redirect_uri=${encodeURIComponent(uri)}`,
  options = null } = {}) {
  const calls = [];
  const built = [];
  let resolveFirst;
  const first = new Promise((resolve) => (resolveFirst = resolve));
  addon.startInBrowser((uri) => {
    built.push(uri);
    return build(uri);
  }, options, function (error, url) {
    calls.push({ error, url, self: this, argc: arguments.length });
    resolveFirst(calls[0]);
  });
  const port = built.length ? Number(new URL(built[0]).port) : 0;
  return { calls, first, built, port };
}

const lastSession = () => addon.__test.sessions().at(-1);

test('the browser opens the built URL, and the redirect that counts reaches the callback byte for byte', async () => {
  const signIn = trackBrowser({ options: { path: '/done/here' } });
  assert.equal(signIn.built.length, 1, 'buildUrl is called once, inside startInBrowser');
  assert.match(signIn.built[0], /^http:\/\/127\.0\.0\.1:\d+\/done\/here$/);
  const opened = await eventually(() => openedUrls(browser.log).find((url) => url.includes(`%3A${signIn.port}%2F`)),
    'the browser to be asked');
  assert.equal(opened, `${authorize}&state=s%2Bt&redirect_uri=${encodeURIComponent(signIn.built[0])}`);

  // Escapes as the provider chose them, '+' and an empty parameter included.
  const query = 'code=a%2fb+c%20d&state=s%2Bt&iss=https%3A%2F%2Fidp.example.test&empty=';
  const page = await request(signIn.port, `/done/here?${query}`);
  assert.equal(page.status, 200);
  assert.equal(page.headers['cache-control'], 'no-store');
  assert.match(page.headers['content-type'], /^text\/html/);
  assert.match(page.body, /Sign-in finished/);
  assert.doesNotMatch(page.body, /a%2fb|idp\.example|src=|href=/i, 'nothing from the query, nothing from outside');

  const { error, url, self, argc } = await signIn.first;
  assert.deepEqual({ error, url, self, argc }, { error: null, url: `${signIn.built[0]}?${query}`, self: undefined, argc: 2 });
  await eventually(() => refused(signIn.port), 'the listener to close');
  await settle();
  assert.equal(signIn.calls.length, 1);
});

test('only GET of the path with the right state counts; the rest is refused and the sign-in goes on', async () => {
  const signIn = trackBrowser();
  const { port } = signIn;
  const cases = [
    ['other path', '/elsewhere?state=s%2Bt', {}, 404],
    ['path prefix', '/callbackx?state=s%2Bt', {}, 404],
    ['POST', '/callback?state=s%2Bt', { method: 'POST', extra: 'Content-Length: 0\r\n' }, 405],
    ['no state', '/callback?code=1', {}, 400],
    ['another state', '/callback?code=1&state=forged', {}, 400],
    ['the state twice', '/callback?state=s%2Bt&state=s%2Bt', {}, 400],
    ['state undecoded', '/callback?state=s%252Bt', {}, 400],
    ['a name for the host', '/callback?state=s%2Bt', { host: `localhost:${port}` }, 400],
    ['another host', '/callback?state=s%2Bt', { host: 'attacker.example' }, 400],
    ['another port', '/callback?state=s%2Bt', { host: `127.0.0.1:${port + 1}` }, 400],
    ['a head over 8 kB', '/callback?state=s%2Bt', { extra: `Cookie: ${'x'.repeat(9000)}\r\n` }, 431],
  ];
  for (const [what, target, how, status] of cases) {
    const answer = await request(port, target, how);
    assert.equal(answer.status, status, what);
    assert.equal(answer.headers['cache-control'], 'no-store', what);
    assert.doesNotMatch(answer.body, /forged|attacker|code=/, what);
    if (status === 405) assert.equal(answer.headers.allow, 'GET');
  }
  await settle();
  assert.equal(signIn.calls.length, 0, 'no refused request ends the sign-in');

  // A client that never finishes its head holds up neither others nor the JavaScript thread.
  const net = require('node:net');
  const stalled = net.connect(port, '127.0.0.1');
  stalled.write('GET /callback?state=s%2Bt HTTP/1.1\r\nHost: 127.0.0.1');
  stalled.on('error', () => {});
  const page = await request(port, '/callback?error=access_denied&state=s%2Bt');
  assert.equal(page.status, 200);
  assert.match(page.body, /did not finish/);
  const { error, url } = await signIn.first;
  assert.equal(error, null);
  assert.equal(url, `http://127.0.0.1:${port}/callback?error=access_denied&state=s%2Bt`, 'the provider\'s error is the host\'s to read');
  await eventually(() => refused(port), 'the listener to close');
  stalled.destroy();
});

test('a built URL without state lets any GET of the path count', async () => {
  const signIn = trackBrowser({ build: () => 'http://127.0.0.1:9/authorize' });
  assert.equal((await request(signIn.port, '/callback')).status, 200);
  assert.equal((await signIn.first).url, `http://127.0.0.1:${signIn.port}/callback`);
});

test('argument errors throw before anything changes', async () => {
  const sheet = track(addon);
  const ports = [];
  const build = (uri) => {
    ports.push(Number(new URL(uri).port));
    return authorize;
  };
  const cases = [
    [[build, null], 'startInBrowser needs 3 arguments'],
    [[build, null, 'not a function'], 'callback must be a function'],
    [['https://idp.example.test/', null, () => {}], 'buildUrl must be a function'],
    [[build, 'options', () => {}], 'options must be an object, null or undefined'],
    ...['callback', '', '/a?b=c', '/a#b', '/a b', '/a%zz', 7].map((path) =>
      [[build, { path }, () => {}], 'options.path must be a URL path starting with "/"']),
    [[build, { ephemeral: true }, () => {}], 'an ephemeral sign-in cannot run in the system browser: use start()'],
    ...['myapp://callback', 'ftp://idp.example.test/', 'https://', 'not a url', '', 42, undefined].map((url) =>
      [[() => url, null, () => {}], 'buildUrl must return an http or https URL']),
  ];
  for (const [args, message] of cases) {
    assert.throws(() => addon.startInBrowser(...args), { message }, message);
  }
  const thrown = new TypeError('no provider configured');
  assert.throws(() => addon.startInBrowser(() => { throw thrown; }, null, () => {}), (error) => error === thrown);
  assert.throws(() => addon.startInBrowser(build, { get path() { throw thrown; } }, () => {}), (error) => error === thrown);

  await settle();
  assert.equal(sheet.calls.length, 0, 'the outstanding sheet goes on');
  assert.equal(addon.__test.sessions().at(-1).cancelled, false);
  for (const port of ports) assert.ok(await refused(port), 'a listener opened for a refused call is closed');
  addon.cancel();
  await sheet.first;
});

test('cancel() ends the browser sign-in and closes its listener: a late redirect finds no server', async () => {
  const signIn = trackBrowser();
  addon.cancel();
  assert.ok(await refused(signIn.port), 'closed by the time cancel() returns');
  const { error, url } = await signIn.first;
  assert.deepEqual([error.message, error.code, url], ['Sign-in cancelled', 'cancelled', null]);
  addon.cancel();
  await settle();
  assert.equal(signIn.calls.length, 1);
});

test('a browser sign-in and a sheet supersede each other, after the superseding call returns', async () => {
  const sheet = track(addon);
  const sheetSession = lastSession();
  const signIn = trackBrowser();
  assert.equal(sheet.calls.length, 0, 'not from inside startInBrowser');
  assert.equal(lastSession().id, sheetSession.id, 'no sheet for the browser sign-in');
  assert.equal(addon.__test.sessions().at(-1).cancelled, true, 'the sheet is closed');
  const superseded = await sheet.first;
  assert.deepEqual([superseded.error.message, superseded.error.code], ['Sign-in superseded', 'cancelled']);

  const next = trackBrowser();
  assert.ok(await refused(signIn.port), 'a newer browser sign-in closes the older one\'s listener');
  assert.equal((await signIn.first).error.message, 'Sign-in superseded');

  const laterSheet = track(addon);
  assert.equal(next.calls.length, 0);
  assert.ok(await refused(next.port), 'a sheet closes the browser sign-in\'s listener');
  assert.equal((await next.first).error.message, 'Sign-in superseded');
  assert.equal(lastSession().started, true);
  addon.__test.complete(lastSession().id, { url: 'myapp://done' });
  assert.equal((await laterSheet.first).url, 'myapp://done');
});

test('buildUrl may start another sign-in itself: the outer call still supersedes it', async () => {
  let inner;
  const outer = trackBrowser({
    build: (uri) => {
      inner = trackBrowser();
      return `${authorize}&state=s%2Bt&redirect_uri=${encodeURIComponent(uri)}`;
    },
  });
  assert.equal((await inner.first).error.message, 'Sign-in superseded');
  assert.ok(await refused(inner.port));
  assert.equal((await request(outer.port, '/callback?state=s%2Bt')).status, 200);
  assert.equal((await outer.first).error, null);
});

// A child Node that runs one browser sign-in with the given default browser (and host window,
// an X11 id); it prints the callback's arguments as JSON and must exit by itself.
function childSignIn(env, { redirect = false, window = null } = {}) {
  const script = `
    const http = require('node:http');
    const addon = require(${JSON.stringify(scriptedPath)});
    const { windowHandle } = require(${JSON.stringify(require.resolve('./x11-support'))});
    const options = ${window} === null ? null : { windowHandle: windowHandle(${window}) };
    let redirectUri;
    addon.startInBrowser((uri) => (redirectUri = uri) + '/authorize?state=x', options, (error, url) => {
      console.log(JSON.stringify({ error: error && error.message, code: error && error.code, reason: error && error.reason, url }));
    });
    // Once the browser has run (and talked), as a browser would.
    const fs = require('node:fs');
    const redirectOnceOpened = () => (fs.existsSync(process.env.QUORVEL_TEST_BROWSER_LOG)
      ? http.get(redirectUri + '?state=x&code=1', (res) => res.resume()) : setTimeout(redirectOnceOpened, 10));
    if (${redirect}) redirectOnceOpened();`;
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ['-e', script], { env: { ...process.env, ...env }, timeout: 30_000 },
      (error, stdout, stderr) => (error ? reject(error) : resolve({ result: JSON.parse(stdout), stderr })));
  });
}

test('a default browser that cannot be started ends the sign-in with "could not start"', async () => {
  for (const exec of ['/nonexistent/browser %u', null]) {
    const home = browserHome(exec ?? undefined);
    if (exec === null) require('node:fs').rmSync(require('node:path').join(home.env.XDG_CONFIG_HOME, 'mimeapps.list'));
    const env = exec === null ? { ...home.env, XDG_DATA_DIRS: home.env.XDG_DATA_HOME } : home.env;
    if (exec === null) require('node:fs').rmSync(require('node:path').join(env.XDG_DATA_HOME, 'applications'), { recursive: true });
    const { result, stderr } = await childSignIn(env);
    home.remove();
    const { reason, ...rest } = result;
    assert.deepEqual(rest, { error: 'The sign-in session could not start', code: 'failed', url: null }, exec ?? 'no handler');
    assert.match(reason, /^The default browser could not be opened: ./);
    assert.equal(stderr, '');
  }
});

test('Node exits by itself after a browser sign-in, and the browser\'s own output is not the host\'s', async () => {
  const home = browserHome();
  const { result, stderr } = await childSignIn(home.env, { redirect: true });
  home.remove();
  assert.equal(result.error, null);
  assert.match(result.url, /^http:\/\/127\.0\.0\.1:\d+\/callback\?state=x&code=1$/);
  assert.equal(stderr, '');
});

test('an environment\'s teardown closes its listener', async () => {
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData);
    addon.startInBrowser((uri) => { parentPort.postMessage(uri); return uri + '/authorize'; }, null, () => {});`,
  { eval: true, workerData: scriptedPath });
  const [uri] = await require('node:events').once(worker, 'message');
  const port = Number(new URL(uri).port);
  assert.equal(await refused(port), false, 'listening while the worker runs');
  await worker.terminate();
  assert.ok(await refused(port));
});

// A private Xvfb without a window manager and a host window on it, with xev watching the root
// window, where what is meant for a window manager goes. `raise()` resolves with the request to
// raise a window that xev saw, as xev prints it.
async function watchedDisplay() {
  const { display, xvfb } = await startXvfb(children);
  const env = { ...process.env, DISPLAY: display };
  // (stdbuf: xev's stdio would buffer the pipe whole.)
  const watcher = spawn('stdbuf', ['-oL', 'xev', '-root', '-event', 'substructure'], { env });
  children.add(watcher);
  let seen = '';
  watcher.stdout.setEncoding('latin1').on('data', (chunk) => { seen += chunk; });
  children.add(spawn('xeyes', ['-name', 'quorvel-host'], { env, stdio: 'ignore' }));
  const host = Number((await runOn(display, 'xdotool', ['search', '--sync', '--classname', 'quorvel-host'])).split('\n')[0]);
  // Once xev sees the host window mapped again, it listens.
  await eventually(async () => {
    await runOn(display, 'xdotool', ['windowunmap', '--sync', String(host), 'windowmap', '--sync', String(host)]);
    return seen.includes('MapNotify event');
  }, 'xev to listen');
  const raise = () => eventually(() => seen.split('\n\n').find((event) => event.startsWith('ClientMessage event')),
    'the request to raise the window').catch((error) => { throw new Error(`${error.message}; xev saw: ${seen}`); });
  return { display, xvfb, host, raise };
}

test('once the redirect is in, the host window is asked to come to the front', async () => {
  const { display, host, raise } = await watchedDisplay();
  const displayBefore = process.env.DISPLAY;
  process.env.DISPLAY = display; // read when the sign-in starts
  try {
    const signIn = trackBrowser({ options: { windowHandle: windowHandle(host) } });
    assert.equal((await request(signIn.port, '/callback?state=s%2Bt')).status, 200);
    assert.equal((await signIn.first).error, null);
  } finally {
    if (displayBefore === undefined) delete process.env.DISPLAY;
    else process.env.DISPLAY = displayBefore;
  }
  const message = await raise();
  assert.match(message, /synthetic YES/);
  assert.match(message, new RegExp(`window 0x${host.toString(16)},`));
  assert.match(message, /\(_NET_ACTIVE_WINDOW\), format 32/);
});

test('a display that has stopped answering holds up neither the sign-in nor its end', async () => {
  const { display, xvfb } = await startXvfb(children);
  process.kill(xvfb.pid, 'SIGSTOP'); // it still accepts connections, and answers none of them
  const home = browserHome();
  try {
    // The child must have its callback and then exit by itself: its listener is joined then.
    const { result, stderr } = await childSignIn({ ...home.env, DISPLAY: display }, { redirect: true, window: 0x200001 });
    assert.equal(result.error, null);
    assert.match(result.url, /\/callback\?state=x&code=1$/);
    assert.equal(stderr, '');
  } finally {
    home.remove();
    process.kill(xvfb.pid, 'SIGCONT');
  }
});

test('a raise held up by a stopped display outlives the worker that asked for it', async () => {
  const { display, xvfb, host, raise } = await watchedDisplay();
  process.kill(xvfb.pid, 'SIGSTOP');
  const home = browserHome();
  // Only the worker loads the addon: Node unloads it when the worker ends, while the raise is
  // still stuck in its connection.
  const script = `
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(\`
      const http = require('node:http');
      const { workerData } = require('node:worker_threads');
      const addon = require(workerData.addon);
      const { windowHandle } = require(workerData.support);
      addon.startInBrowser((uri) => {
        http.get(uri + '?state=x', (res) => res.resume());
        return uri + '/authorize?state=x';
      }, { windowHandle: windowHandle(workerData.host) }, (error) => { if (error) throw error; });\`,
    { eval: true, workerData: { addon: ${JSON.stringify(scriptedPath)}, support: ${JSON.stringify(require.resolve('./x11-support'))}, host: ${host} } });
    worker.on('exit', () => console.log('worker ended'));
    process.stdin.once('data', () => process.exit(0));`;
  const child = spawn(process.execPath, ['-e', script], { env: { ...process.env, ...home.env, DISPLAY: display },
    stdio: ['pipe', 'pipe', 'inherit'] });
  children.add(child);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal ?? code)));
  try {
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    await eventually(() => out.includes('worker ended'), 'the worker to end');
    process.kill(xvfb.pid, 'SIGCONT');
    assert.match(await raise(), new RegExp(`window 0x${host.toString(16)},`));
    child.stdin.write('quit\n');
    assert.equal(await exited, 0);
  } finally {
    process.kill(xvfb.pid, 'SIGCONT');
    home.remove();
  }
});
