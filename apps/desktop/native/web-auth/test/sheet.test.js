'use strict';
// The real WebKitGTK sheet on a private Xvfb, against a local HTTP server. Each sign-in runs in
// a child Node (fixtures/sheet-client.js) that has to exit by itself after its last callback.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFile } = require('node:child_process');
const { sheetPath } = require('./helpers');

const client = path.join(__dirname, 'fixtures', 'sheet-client.js');
const children = new Set();
let display;
let base;
let server;

function startXvfb() {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    children.add(xvfb);
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

function run(command, args, env = {}) {
  return new Promise((resolve, reject) => {
    execFile(command, args, { env: { ...process.env, DISPLAY: display, ...env }, timeout: 20_000 },
      (error, stdout) => (error ? reject(error) : resolve(stdout.trim())));
  });
}

// Waits (xdotool's own --sync) for the sheet and returns its X11 id.
async function sheetWindow() {
  const ids = await run('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Sign in']);
  return Number(ids.split('\n')[0]);
}

// A child running the given sign-ins. `results` resolves with one outcome per sign-in once the
// child has exited by itself (the timeout kills it and fails the test otherwise).
function signIns(list, { env = {}, args = [] } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-web-auth-home-'));
  const childEnv = { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'), QUORVEL_WEB_AUTH_ADDON: sheetPath, ...env };
  for (const [key, value] of Object.entries(childEnv)) if (value === undefined) delete childEnv[key];
  const child = spawn(process.execPath, [...args, client, JSON.stringify(list)],
    { env: childEnv, stdio: ['pipe', 'pipe', 'inherit'] });
  children.add(child);
  const lines = [];
  let buffered = '';
  const waiters = [];
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    let newline;
    while ((newline = buffered.indexOf('\n')) >= 0) {
      const line = JSON.parse(buffered.slice(0, newline));
      buffered = buffered.slice(newline + 1);
      lines.push(line);
      for (const waiter of waiters.splice(0)) waiter();
    }
  });
  const timer = setTimeout(() => child.kill('SIGKILL'), 60_000);
  const results = new Promise((resolve, reject) => {
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      children.delete(child);
      if (code !== 0) reject(new Error(`sign-in client ended with ${signal ?? code}: ${JSON.stringify(lines)}`));
      else resolve(lines.filter((line) => 'index' in line));
    });
  });
  const ready = async (index) => {
    while (!lines.some((line) => line.ready === index)) await new Promise((resolve) => waiters.push(resolve));
  };
  return { child, results, ready, home, send: (line) => child.stdin.write(`${line}\n`) };
}

before(async () => {
  display = await startXvfb();
  server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const page = (title, body = '') => {
      response.writeHead(200, { 'content-type': 'text/html' });
      response.end(`<!doctype html><title>${title}</title><body>${body}</body>`);
    };
    switch (url.pathname) {
      case '/redirect':
        response.writeHead(302, { location: 'myapp://callback?code=abc&state=xyz' });
        return response.end();
      case '/script':
        return page('Script', '<script>setTimeout(() => { location = "MyApp://callback?via=script"; }, 50)</script>');
      case '/meta':
        return page('Meta', '<meta http-equiv="refresh" content="0;url=myapp://callback?via=meta">');
      case '/post':
        return page('Post', '<form method="post" action="/post-target"><input name="a" value="1"></form>' +
          '<script>document.forms[0].submit()</script>');
      case '/post-target':
        response.writeHead(302, { location: 'myapp://callback?via=post' });
        return response.end();
      case '/set-cookie':
        response.writeHead(302, { 'set-cookie': 'session=s3cret; Max-Age=3600; Path=/', location: 'myapp://cookie-set' });
        return response.end();
      case '/check-cookie': {
        const cookie = /(?:^|; )session=([^;]*)/.exec(request.headers.cookie ?? '');
        response.writeHead(302, { location: `myapp://cookie?value=${cookie ? cookie[1] : 'none'}` });
        return response.end();
      }
      default:
        return page('Stay', 'Waiting for you');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
});

after(() => {
  server?.close();
  for (const child of children) child.kill('SIGKILL');
});

test('the callback scheme is caught on a 302, a script, a meta refresh and a POST answered by 302', async () => {
  const { results } = signIns([{ url: `${base}/redirect` }, { url: `${base}/script`, ephemeral: true },
    { url: `${base}/meta`, scheme: "MyApp" }, { url: `${base}/post` }]);
  assert.deepEqual(await results, [
    { index: 0, error: null, code: null, url: 'myapp://callback?code=abc&state=xyz' },
    { index: 1, error: null, code: null, url: 'myapp://callback?via=script' },
    { index: 2, error: null, code: null, url: 'myapp://callback?via=meta' },
    { index: 3, error: null, code: null, url: 'myapp://callback?via=post' },
  ]);
});

test('a sign-in page that fails to load fails with its description', async () => {
  const closed = http.createServer();
  await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
  const { port } = closed.address();
  await new Promise((resolve) => closed.close(resolve));
  const [outcome] = await signIns([{ url: `http://127.0.0.1:${port}/` }]).results;
  assert.equal(outcome.code, 'failed');
  assert.equal(outcome.url, null);
  assert.ok(outcome.error.length > 0 && outcome.error !== 'Sign-in failed', outcome.error);
});

test('closing the sheet through the window manager cancels', async () => {
  const wm = spawn('openbox', [], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  children.add(wm);
  try {
    const { results, ready } = signIns([{ url: `${base}/stay` }]);
    await ready(0);
    await sheetWindow();
    // openbox may still be taking over the screen: repeat the close request until it lands.
    let outcome;
    results.then((value) => (outcome = value), () => (outcome = []));
    while (outcome === undefined) {
      await run('wmctrl', ['-c', 'Sign in']).catch(() => {});
      await Promise.race([results.catch(() => {}), new Promise((resolve) => setTimeout(resolve, 500))]);
    }
    assert.deepEqual(await results, [{ index: 0, error: 'Sign-in cancelled', code: 'cancelled', url: null }]);
  } finally {
    wm.kill();
    children.delete(wm);
  }
});

test('cookies persist only without ephemeral', async () => {
  const persistent = signIns([{ url: `${base}/set-cookie` }, { url: `${base}/check-cookie` },
    { url: `${base}/check-cookie`, ephemeral: true }]);
  assert.deepEqual((await persistent.results).map((r) => r.url),
    ['myapp://cookie-set', 'myapp://cookie?value=s3cret', 'myapp://cookie?value=none']);
  // A later run with the same data dir still has it.
  const { results } = signIns([{ url: `${base}/check-cookie` }], { env: { HOME: persistent.home,
    XDG_DATA_HOME: path.join(persistent.home, 'data'), XDG_CACHE_HOME: path.join(persistent.home, 'cache') } });
  assert.deepEqual((await results).map((r) => r.url), ['myapp://cookie?value=s3cret']);
  const ephemeral = signIns([{ url: `${base}/set-cookie`, ephemeral: true }, { url: `${base}/check-cookie` }]);
  assert.deepEqual((await ephemeral.results).map((r) => r.url), ['myapp://cookie-set', 'myapp://cookie?value=none']);
});

test('the sheet is transient for the given host window; a bogus id falls back', async () => {
  const anchor = spawn('xeyes', ['-name', 'quorvel-anchor'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  children.add(anchor);
  try {
    const anchorId = Number((await run('xdotool', ['search', '--sync', '--classname', 'quorvel-anchor'])).split('\n')[0]);
    for (const { window, transientFor } of [{ window: String(anchorId), transientFor: anchorId },
      { window: String(0x7fff_fff0), transientFor: null }]) {
      const signIn = signIns([{ url: `${base}/stay`, window }]);
      await signIn.ready(0);
      const property = await run('xprop', ['-id', String(await sheetWindow()), 'WM_TRANSIENT_FOR']);
      const match = /window id # (0x[0-9a-f]+)/.exec(property);
      assert.equal(match ? Number(match[1]) : null, transientFor, property);
      signIn.send('cancel');
      assert.deepEqual(await signIn.results, [{ index: 0, error: 'Sign-in cancelled', code: 'cancelled', url: null }]);
    }
  } finally {
    anchor.kill();
    children.delete(anchor);
  }
});

test('without a display the session does not start', async () => {
  const { results } = signIns([{ url: `${base}/redirect` }], { env: { DISPLAY: undefined } });
  assert.deepEqual(await results, [{ index: 0, error: 'The sign-in session could not start', code: 'failed', url: null }]);
});

test('a lost display connection fails the sign-in instead of ending the host', async () => {
  const signIn = signIns([{ url: `${base}/stay` }, { url: `${base}/redirect` }]);
  await signIn.ready(0);
  await run('xdotool', ['windowkill', String(await sheetWindow())]);
  assert.deepEqual(await signIn.results, [
    { index: 0, error: 'The connection to the display was lost', code: 'failed', url: null },
    { index: 1, error: 'The sign-in session could not start', code: 'failed', url: null },
  ]);
});

test('SIGUSR1 still reaches Node once WebKit has started', async () => {
  // The inspector that SIGUSR1 starts listens on a port of its own choosing.
  const signIn = signIns([{ url: `${base}/stay` }], { args: ['--inspect-port=0'] });
  await signIn.ready(0);
  await sheetWindow();
  signIn.child.kill('SIGUSR1');
  await new Promise((resolve) => setTimeout(resolve, 300));
  signIn.send('cancel');
  assert.deepEqual(await signIn.results, [{ index: 0, error: 'Sign-in cancelled', code: 'cancelled', url: null }]);
});
