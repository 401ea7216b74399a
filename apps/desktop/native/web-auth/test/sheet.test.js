'use strict';
// The real WebKitGTK sheet on a private Xvfb, against local HTTP and HTTPS servers. Each sign-in
// runs in a child Node (fixtures/sheet-client.js) that has to exit by itself after its last
// callback.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { sheetPath, pause } = require('./helpers');
const { startXvfb, runOn, sheetWindow: sheetWindowOf, spawnSheetClient } = require('./x11-support');

const children = new Set();
const servers = [];
let display;
let base;
let otherBase; // a second origin
const tlsBases = {}; // kind of certificate -> https://127.0.0.1:port

const run = (command, args, env) => runOn(display, command, args, env);
// The sheet of the given sign-in client, once it shows: its X11 id.
const sheetWindow = ({ child }) => sheetWindowOf(display, child.pid);

// A fresh folder, removed after the last test.
const tempDirs = [];
function tempDir(purpose) {
  tempDirs.push(fs.mkdtempSync(path.join(os.tmpdir(), `quorvel-web-auth-${purpose}-`)));
  return tempDirs[tempDirs.length - 1];
}

// openbox, once it has taken over the screen (it then names itself on the root window).
async function startOpenbox() {
  const wm = spawn('openbox', [], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  children.add(wm);
  for (let tries = 0; ; ++tries) {
    if (await run('wmctrl', ['-m']).then(() => true, () => false)) break;
    if (tries === 100) throw new Error('openbox did not start');
    await pause(100);
  }
  return { stop: () => { wm.kill(); children.delete(wm); } };
}

async function geometry(id) {
  const shell = await run('xdotool', ['getwindowgeometry', '--shell', String(id)]);
  const value = (key) => Number(new RegExp(`^${key}=(-?\\d+)$`, 'm').exec(shell)[1]);
  return { x: value('X'), y: value('Y'), width: value('WIDTH'), height: value('HEIGHT') };
}

async function title(id) {
  const property = await run('xprop', ['-id', String(id), '-notype', '_NET_WM_NAME']);
  const match = /= "(.*)"$/.exec(property);
  return match ? match[1] : null;
}

// The sheet's titles in order of appearance, until `last` matches one (or 15 s have gone by).
async function titlesUntil(id, last) {
  const seen = [];
  for (const endAt = Date.now() + 15_000; Date.now() < endAt; await pause(50)) {
    const now = await title(id).catch(() => null);
    if (now !== null && now !== seen[seen.length - 1]) seen.push(now);
    if (now !== null && last(now)) break;
  }
  return seen;
}

// A self-signed certificate made now, for the given subjectAltName: {key, cert} in PEM.
function selfSigned(dir, name, subjectAltName) {
  const key = path.join(dir, `${name}.key`);
  const cert = path.join(dir, `${name}.crt`);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=quorvel test', '-addext', `subjectAltName=${subjectAltName}`],
  { stdio: 'ignore' });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

// A certificate for 127.0.0.1 issued now by a test authority of its own: {authority} is the
// authority's certificate file, {leaf} the server's {key, cert} in PEM.
function issuedCertificate(dir) {
  const file = (name) => path.join(dir, name);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  execFileSync('openssl', ['req', '-x509', ...ec, '-keyout', file('ca.key'), '-out', file('ca.crt'), '-days', '2',
    '-subj', '/CN=quorvel test authority', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign'], { stdio: 'ignore' });
  execFileSync('openssl', ['req', ...ec, '-keyout', file('leaf.key'), '-out', file('leaf.csr'), '-subj', '/CN=127.0.0.1'],
    { stdio: 'ignore' });
  fs.writeFileSync(file('leaf.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  execFileSync('openssl', ['x509', '-req', '-in', file('leaf.csr'), '-CA', file('ca.crt'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-out', file('leaf.crt'), '-days', '2', '-extfile', file('leaf.ext')], { stdio: 'ignore' });
  return { authority: file('ca.crt'), leaf: { key: fs.readFileSync(file('leaf.key')), cert: fs.readFileSync(file('leaf.crt')) } };
}

// Runs `command` with `authority` as the system's only trusted authority, in a mount namespace
// of its own: the machine's trust store is left as it is. As argument lists for spawn.
const systemTrust = '/etc/ssl/certs/ca-certificates.crt';
function trusting(authority, command) {
  return ['unshare', ['-m', '--propagation', 'private', 'sh', '-c', `mount --bind "$0" ${systemTrust} && exec "$@"`,
    authority, ...command]];
}

function canTrustPrivately(authority) {
  try {
    const [program, args] = trusting(authority, ['true']);
    execFileSync(program, args, { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

async function listen(server) {
  servers.push(server);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server.address().port;
}

// A child running the given sign-ins. `results` resolves with one outcome per sign-in once the
// child has exited by itself (the timeout kills it and fails the test otherwise).
// `trust`: a certificate file to run the client with as the only trusted authority.
function signIns(list, { env = {}, args = [], trust } = {}) {
  const home = tempDir('home');
  const childEnv = { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'), QUORVEL_WEB_AUTH_ADDON: sheetPath, ...env };
  for (const [key, value] of Object.entries(childEnv)) if (value === undefined) delete childEnv[key];
  // Either way the client keeps the pid spawn reports (unshare and sh exec it in place).
  const wrap = trust ? (command) => trusting(trust, command) : undefined;
  return { ...spawnSheetClient(children, list, { env: childEnv, args, wrap }), home };
}

// The HTTP and HTTPS servers' pages.
function respond(request, response) {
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
    case '/moved': // 302 to ?to=
      response.writeHead(302, { location: url.searchParams.get('to') });
      return response.end();
    case '/hop': // to ?to= after ?after= ms
      return page('Hop', `<script>setTimeout(() => { location = ${JSON.stringify(url.searchParams.get('to'))}; }, ` +
        `${Number(url.searchParams.get('after'))})</script>`);
    default:
      return page('Stay', 'Waiting for you');
  }
}

before(async () => {
  ({ display } = await startXvfb(children));
  base = `http://127.0.0.1:${await listen(http.createServer(respond))}`;
  otherBase = `http://127.0.0.1:${await listen(http.createServer(respond))}`;
  const dir = tempDir('tls');
  for (const [kind, subjectAltName] of [['self-signed', 'IP:127.0.0.1'], ['other-host', 'DNS:sign-in.example.test']]) {
    tlsBases[kind] = `https://127.0.0.1:${await listen(https.createServer(selfSigned(dir, kind, subjectAltName), respond))}`;
  }
});

after(async () => {
  for (const server of servers) server.close();
  const exits = [...children].map((child) => (child.exitCode === null && child.signalCode === null
    ? new Promise((resolve) => child.once('exit', resolve)) : null));
  for (const child of children) child.kill('SIGKILL');
  await Promise.all(exits);
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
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
  assert.ok(outcome.error.startsWith(`The sign-in page at http://127.0.0.1:${port} did not load: `) &&
    outcome.error.length > 60, outcome.error);
});

test('closing the sheet through the window manager cancels', async () => {
  const wm = await startOpenbox();
  try {
    const signIn = signIns([{ url: `${base}/stay` }]);
    const { results, ready } = signIn;
    await ready(0);
    await sheetWindow(signIn);
    // openbox may still be taking over the screen: repeat the close request until it lands.
    let outcome;
    results.then((value) => (outcome = value), () => (outcome = []));
    while (outcome === undefined) {
      await run('wmctrl', ['-c', 'Sign in']).catch(() => {});
      await Promise.race([results.catch(() => {}), new Promise((resolve) => setTimeout(resolve, 500))]);
    }
    assert.deepEqual(await results, [{ index: 0, error: 'Sign-in cancelled', code: 'cancelled', url: null }]);
  } finally {
    wm.stop();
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

test('the sheet is a modal dialog centred over the host window, with or without a window manager', async () => {
  const anchor = spawn('xeyes', ['-name', 'quorvel-anchor', '-geometry', '800x560+400+227'],
    { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  children.add(anchor);
  let wm;
  try {
    const anchorId = Number((await run('xdotool', ['search', '--sync', '--classname', 'quorvel-anchor'])).split('\n')[0]);
    for (const withWm of [false, true]) {
      if (withWm) wm = await startOpenbox();
      // A bogus id falls back: no transient parent (this process has no window of its own).
      for (const { window, transientFor } of [{ window: anchorId, transientFor: anchorId },
        { window: 0x7fff_fff0, transientFor: null }]) {
        const what = `${withWm ? 'openbox' : 'no window manager'}, window ${window}`;
        const signIn = signIns([{ url: `${base}/stay`, window: String(window) }]);
        await signIn.ready(0);
        const sheet = await sheetWindow(signIn);
        const property = await run('xprop', ['-id', String(sheet), 'WM_TRANSIENT_FOR']);
        const match = /window id # (0x[0-9a-f]+)/.exec(property);
        assert.equal(match ? Number(match[1]) : null, transientFor, `${what}: ${property}`);
        assert.match(await run('xprop', ['-id', String(sheet), '_NET_WM_WINDOW_TYPE']), /= _NET_WM_WINDOW_TYPE_DIALOG$/, what);
        assert.match(await run('xprop', ['-id', String(sheet), '_NET_WM_STATE']), /_NET_WM_STATE_MODAL/, what);
        if (transientFor !== null) {
          // The window manager may still be placing it: look again until the centre is inside.
          let host;
          let shown;
          for (let tries = 0; tries < 40; ++tries, await pause(50)) {
            [host, shown] = [await geometry(anchorId), await geometry(sheet)];
            const [cx, cy] = [shown.x + shown.width / 2, shown.y + shown.height / 2];
            if (cx > host.x && cx < host.x + host.width && cy > host.y && cy < host.y + host.height) break;
            shown.outside = true;
          }
          assert.ok(!shown.outside, `${what}: sheet ${JSON.stringify(shown)} over host ${JSON.stringify(host)}`);
        }
        signIn.send('cancel');
        assert.deepEqual(await signIn.results, [{ index: 0, error: 'Sign-in cancelled', code: 'cancelled', url: null }]);
      }
    }
  } finally {
    wm?.stop();
    anchor.kill();
    children.delete(anchor);
  }
});

test('the title names the origin of the page shown and whether its connection is secure', async () => {
  const signIn = signIns([{ url: `${base}/hop?after=1000&to=${encodeURIComponent(`${otherBase}/stay`)}` }]);
  await signIn.ready(0);
  const seen = await titlesUntil(await sheetWindow(signIn), (now) => now.includes(otherBase));
  assert.deepEqual(seen.filter((now) => now !== 'Sign in'),
    [`Sign in to ${base} (not secure)`, `Sign in to ${otherBase} (not secure)`]);
  signIn.send('cancel');
  assert.equal((await signIn.results)[0].code, 'cancelled');
});

test('an HTTPS page with a certificate WebKit accepts is shown as a secure connection', async (t) => {
  const { authority, leaf } = issuedCertificate(tempDir('ca'));
  if (!fs.existsSync(systemTrust) || !canTrustPrivately(authority)) {
    t.skip(`no private mount namespace here to trust a test authority in (${systemTrust})`);
    return;
  }
  const secureBase = `https://127.0.0.1:${await listen(https.createServer(leaf, respond))}`;
  const signIn = signIns([{ url: `${secureBase}/stay` }], { trust: authority });
  await signIn.ready(0);
  const seen = await titlesUntil(await sheetWindow(signIn), (now) => now !== 'Sign in');
  assert.equal(seen[seen.length - 1], `Sign in to ${secureBase} (secure connection)`);
  signIn.send('cancel');
  assert.equal((await signIn.results)[0].code, 'cancelled');
});

test('a certificate WebKit does not accept fails the sign-in, naming the host and the problem', async () => {
  const { results } = signIns([{ url: `${tlsBases['self-signed']}/stay` }, { url: `${tlsBases['other-host']}/redirect` }]);
  assert.deepEqual(await results, [
    { index: 0, code: 'failed', url: null,
      error: 'The connection to 127.0.0.1 is not secure: its certificate is not signed by a trusted authority' },
    { index: 1, code: 'failed', url: null,
      error: 'The connection to 127.0.0.1 is not secure: its certificate is not signed by a trusted authority; ' +
        'its certificate is for another host' },
  ]);
});

test('a navigation WebKit refuses fails the sign-in instead of leaving a blank sheet', async () => {
  // 6000 (X11) is on WebKit's list of ports it never connects to. Opened directly it shows
  // about:blank without a load failure; reached through a 302 it fails the load.
  const refused = 'http://127.0.0.1:6000/';
  const startedAt = Date.now();
  const { results } = signIns([{ url: refused }, { url: `${base}/moved?to=${encodeURIComponent(refused)}` }]);
  const failure = { code: 'failed', url: null, error: 'The sign-in page at http://127.0.0.1:6000 did not load' };
  assert.deepEqual(await results, [{ index: 0, ...failure },
    { index: 1, ...failure, error: `${failure.error}: Not allowed to use restricted network port`,
      reason: 'Not allowed to use restricted network port' }]);
  // Not a speed goal: the bound only tells "failed promptly" from "waited until the test gave up".
  assert.ok(Date.now() - startedAt < 20_000, `${Date.now() - startedAt} ms`);
});

test('a web process that cannot come up fails the sign-in once', async () => {
  const dir = tempDir('preload');
  const preload = path.join(dir, 'web-process-exits.so');
  execFileSync('cc', ['-shared', '-fPIC', '-o', preload, path.join(__dirname, 'fixtures', 'web-process-exits.c'), '-ldl']);
  const env = { LD_PRELOAD: [process.env.LD_PRELOAD, preload].filter(Boolean).join(':') };
  assert.deepEqual(await signIns([{ url: `${base}/stay` }], { env }).results,
    [{ index: 0, error: 'The sign-in page stopped unexpectedly', code: 'failed', url: null }]);
});

test('without a display the session does not start', async () => {
  const { results } = signIns([{ url: `${base}/redirect` }], { env: { DISPLAY: undefined } });
  assert.deepEqual(await results, [{ index: 0, error: 'The sign-in session could not start', code: 'failed', url: null,
    reason: 'there is no display to show the sign-in sheet on' }]);
});

test('a lost display connection fails the sign-in instead of ending the host', async () => {
  const signIn = signIns([{ url: `${base}/stay` }, { url: `${base}/redirect` }]);
  await signIn.ready(0);
  await run('xdotool', ['windowkill', String(await sheetWindow(signIn))]);
  assert.deepEqual(await signIn.results, [
    { index: 0, error: 'The connection to the display was lost', code: 'failed', url: null },
    { index: 1, error: 'The sign-in session could not start', code: 'failed', url: null,
      reason: 'the connection to the display was lost' },
  ]);
});

test('SIGUSR1 still reaches Node once WebKit has started', async () => {
  // The inspector that SIGUSR1 starts listens on a port of its own choosing.
  const signIn = signIns([{ url: `${base}/stay` }], { args: ['--inspect-port=0'] });
  await signIn.ready(0);
  await sheetWindow(signIn);
  signIn.child.kill('SIGUSR1');
  await new Promise((resolve) => setTimeout(resolve, 300));
  signIn.send('cancel');
  assert.deepEqual(await signIn.results, [{ index: 0, error: 'Sign-in cancelled', code: 'cancelled', url: null }]);
});
