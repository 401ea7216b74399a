'use strict';
// The real WebKitGTK sheet on a private Xvfb against hostile and broken pages served from
// 127.0.0.1: dialogs, downloads, navigations WebKit cannot show, popups, frames, a server that
// never answers, and the persistent stores' access rights. Each sign-in runs in a child Node
// (fixtures/sheet-client.js) that has to exit by itself after its last callback.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFile } = require('node:child_process');
const { sheetPath, pause } = require('./helpers');
const { startXvfb, runOn, sheetWindow: sheetWindowOf, spawnSheetClient } = require('./x11-support');

const children = new Set();
const cleanups = [];
let display;
let base;
let otherBase; // a second origin, for frames and popups
const clicks = []; // what pages reported through /clicked, in order

const run = (command, args) => runOn(display, command, args);

// The names of the client's visible windows (GTK names every toplevel it maps, menus included).
async function visibleWindows(pid) {
  const ids = await run('xdotool', ['search', '--all', '--onlyvisible', '--pid', String(pid), '--name', '']).catch(() => '');
  const names = [];
  for (const id of ids.split('\n').filter(Boolean)) {
    names.push(await run('xdotool', ['getwindowname', id]).catch(() => '(gone)'));
  }
  return names;
}

const sheetWindow = (pid) => sheetWindowOf(display, pid);

// The window's picture from xwd: {width, height, pixel(x, y) -> [red, green, blue]} for the
// true-colour visuals Xvfb offers.
function screenshot(id) {
  return new Promise((resolve, reject) => {
    execFile('xwd', ['-silent', '-display', display, '-id', String(id)], { encoding: 'buffer', maxBuffer: 64 << 20 },
      (error, image) => {
        if (error) return reject(error);
        const field = (index) => image.readUInt32BE(index * 4); // the header is big-endian
        const [width, height, lsbFirst, bytesPerLine] = [field(4), field(5), field(7) === 0, field(12)];
        const masks = [field(14), field(15), field(16)];
        const data = field(0) + field(19) * 12; // past the header, the name and the colour map
        const channel = (value, mask) => Math.round(((value & mask) >>> 0) / (mask & -mask) * 255 / ((mask >>> 0) / (mask & -mask)));
        resolve({ width, height, pixel: (x, y) => {
          const offset = data + y * bytesPerLine + x * 4;
          const value = lsbFirst ? image.readUInt32LE(offset) : image.readUInt32BE(offset);
          return masks.map((mask) => channel(value, mask));
        } });
      });
  });
}

function tempDir(purpose) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `quorvel-web-auth-${purpose}-`));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A child running the given sign-ins, in `home` (fresh unless given). `results` resolves with
// one outcome per sign-in once the child has exited by itself.
function signIns(list, { home = tempDir('home'), umask } = {}) {
  const env = { ...process.env, DISPLAY: display, HOME: home, XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'), XDG_DOWNLOAD_DIR: path.join(home, 'Downloads'), QUORVEL_WEB_AUTH_ADDON: sheetPath };
  delete env.WAYLAND_DISPLAY;
  // With a umask of its own: sh sets it and execs the client in place (same pid).
  const wrap = umask === undefined ? undefined : (command) => ['sh', ['-c', `umask ${umask} && exec "$@"`, 'sh', ...command]];
  return { ...spawnSheetClient(children, list, { env, wrap, timeoutMs: 90_000 }), home };
}

const html = (response, body, headers = {}) => {
  response.writeHead(200, { 'content-type': 'text/html', ...headers });
  response.end(`<!doctype html><title>Hostile</title><body style="margin:0">${body}</body>`);
};
// The whole page as one element the tests click on.
const fullPage = 'style="position:fixed;inset:0;width:100%;height:100%;display:block"';
const callbackLater = (after, ms = 500) => `setTimeout(() => { location = 'myapp://done?after=${after}'; }, ${ms});`;
const reportClick = (kind) => `fetch('/clicked?kind=${kind}');`;

// Pages by path; each ends on a callback URL that tells what the page saw, unless the sheet
// gave way to it.
const pages = {
  '/alert': (q, r) => html(r, `<script>alert('hello'); location = 'myapp://done?after=alert';</script>`),
  '/confirm': (q, r) => html(r, `<script>location = 'myapp://done?confirm=' + confirm('leave?');</script>`),
  '/prompt': (q, r) => html(r, `<script>location = 'myapp://done?prompt=' + prompt('name?', 'default');</script>`),
  '/print': (q, r) => html(r, `<script>window.print(); location = 'myapp://done?after=print';</script>`),
  '/geolocation': (q, r) => html(r, `<script>navigator.geolocation.getCurrentPosition(
    () => { location = 'myapp://done?geolocation=granted'; },
    (error) => { location = 'myapp://done?geolocation=' + (error.code === error.PERMISSION_DENIED ? 'denied' : error.code); });</script>`),
  '/notification': (q, r) => html(r, `<script>Notification.requestPermission()
    .then((answer) => { location = 'myapp://done?notification=' + answer; });</script>`),
  '/auth': (q, r) => {
    r.writeHead(401, { 'content-type': 'text/html', 'www-authenticate': 'Basic realm="hostile"' });
    r.end(`<script>location = 'myapp://done?after=auth';</script>`);
  },
  '/beforeunload': (q, r) => html(r, `<button ${fullPage}>x</button><script>
    onbeforeunload = (event) => { event.preventDefault(); return 'stay'; };
    document.querySelector('button').onclick = () => { location = '/moved?to=' + encodeURIComponent('myapp://done?after=beforeunload'); };
    </script>`),
  '/fullscreen': (q, r) => html(r, `<button ${fullPage}>x</button><script>
    document.querySelector('button').onclick = () => Promise.resolve().then(() => document.documentElement.requestFullscreen())
      .then(() => 'granted', () => 'refused').then((how) => { location = 'myapp://done?fullscreen=' + how; });
    </script>`),
  '/file': (q, r) => html(r, `<input type="file" ${fullPage}><script>
    const input = document.querySelector('input');
    input.addEventListener('cancel', () => { location = 'myapp://done?file=cancelled'; });
    input.addEventListener('change', () => { location = 'myapp://done?file=chosen'; });
    input.addEventListener('click', () => { ${reportClick('file')} });
    </script>`),
  '/color': (q, r) => html(r, `<input type="color" ${fullPage}><script>
    document.querySelector('input').addEventListener('click', () => { ${reportClick('color')} });
    </script>`),
  '/context-menu': (q, r) => html(r, `<div ${fullPage}>menu</div><script>
    addEventListener('contextmenu', () => { ${reportClick('context-menu')} });
    </script>`),
  '/popup-callback': (q, r) => html(r, `<button ${fullPage}>x</button><script>
    document.querySelector('button').onclick = () => window.open('myapp://popup?x=1');
    </script>`),
  '/popup-elsewhere': (q, r) => html(r, `<button ${fullPage}>x</button><script>
    document.querySelector('button').onclick = () => { window.open(${JSON.stringify(`${otherBase}/stay`)}); ${reportClick('popup')} };
    </script>`),
  '/blank-link': (q, r) => html(r, `<a target="_blank" href="myapp://blank-link" ${fullPage}>x</a>`),
  '/framed': (q, r) => html(r, `<iframe src="${otherBase}/frame"></iframe><script>${callbackLater('frame', 1500)}</script>`),
  '/frame': (q, r) => html(r, `<script>setTimeout(() => { location = 'myapp://from-frame'; }, 50);</script>`),
  '/go': (q, r) => html(r, `<script>setTimeout(() => { location = ${JSON.stringify(q.searchParams.get('to'))}; }, 50);
    ${callbackLater('go', 1000)}</script>`),
  '/blank': (q, r) => html(r, `<script>setTimeout(() => { location = 'about:blank'; }, 50);</script>`),
  '/moved': (q, r) => {
    r.writeHead(302, { location: q.searchParams.get('to') });
    r.end();
  },
  '/attachment': (q, r) => {
    r.writeHead(200, { 'content-type': 'text/plain', 'content-disposition': `attachment; filename="${q.searchParams.get('name') ?? 'planted.txt'}"` });
    r.end('planted\n');
  },
  '/download-link': (q, r) => html(r, `<script>location = '/attachment?name=planted.txt'; ${callbackLater('attachment', 1000)}</script>`),
  '/download-anchor': (q, r) => html(r, `<a download="anchor.txt" href="/file.txt">x</a><script>
    document.querySelector('a').click(); ${callbackLater('anchor', 1000)}</script>`),
  '/file.txt': (q, r) => {
    r.writeHead(200, { 'content-type': 'text/plain' });
    r.end('anchor\n');
  },
  '/set-cookie': (q, r) => {
    r.writeHead(302, { 'set-cookie': 'session=s3cret; Max-Age=3600; Path=/', location: 'myapp://cookie-set' });
    r.end();
  },
  '/clicked': (q, r) => {
    clicks.push(q.searchParams.get('kind'));
    r.writeHead(204);
    r.end();
  },
};

function respond(request, response) {
  const url = new URL(request.url, 'http://127.0.0.1');
  (pages[url.pathname] ?? ((q, r) => html(r, 'Waiting for you')))(url, response);
}

async function listen(server) {
  cleanups.push(() => server.close());
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server.address().port;
}

before(async () => {
  ({ display } = await startXvfb(children));
  base = `http://127.0.0.1:${await listen(http.createServer(respond))}`;
  otherBase = `http://localhost:${await listen(http.createServer(respond))}`;
});

after(async () => {
  const exits = [...children].map((child) => new Promise((resolve) => child.once('exit', resolve)));
  for (const child of children) child.kill('SIGKILL');
  await Promise.all(exits);
  for (const cleanup of cleanups) cleanup();
});

const signedIn = (url) => ({ error: null, code: null, url });

test('dialogs and permission requests a page makes by itself are answered at once as dismissed, and the page goes on', async () => {
  const cases = [
    ['/alert', 'myapp://done?after=alert'],
    ['/confirm', 'myapp://done?confirm=false'],
    ['/prompt', 'myapp://done?prompt=null'],
    ['/print', 'myapp://done?after=print'],
    ['/auth', 'myapp://done?after=auth'],
    ['/geolocation', 'myapp://done?geolocation=denied'],
    ['/notification', 'myapp://done?notification=denied'],
  ];
  const { results } = signIns(cases.map(([page]) => ({ url: `${base}${page}` })));
  assert.deepEqual(await results, cases.map(([, url], index) => ({ index, ...signedIn(url) })));
});

// Clicks the middle of the sheet (after the page has had a moment to lay itself out).
async function clickSheet(pid, button = 1) {
  const sheet = await sheetWindow(pid);
  await pause(500);
  await run('xdotool', ['mousemove', '--window', String(sheet), '260', '340', 'click', String(button)]);
}

test('what a click opens gets no dialog, menu or window: the sign-in goes on', async () => {
  // Outcomes the page reports itself.
  const reported = [
    ['/beforeunload', 'myapp://done?after=beforeunload'],
    ['/fullscreen', 'myapp://done?fullscreen=refused'],
    ['/file', 'myapp://done?file=cancelled'],
    ['/popup-callback', 'myapp://popup?x=1'],
    ['/blank-link', 'myapp://blank-link'],
  ];
  for (const [page, url] of reported) {
    const signIn = signIns([{ url: `${base}${page}` }]);
    let done = false;
    signIn.results.finally(() => (done = true)).catch(() => {});
    // A click can land before the page is up: click until the page answers.
    while (!done) {
      await clickSheet(signIn.child.pid).catch(() => {});
      await Promise.race([signIn.results.catch(() => {}), pause(1000)]);
    }
    assert.deepEqual(await signIn.results, [{ index: 0, ...signedIn(url) }], page);
  }
  // Nothing the page could tell: no window but the sheet may show up once the page has
  // handled the click. (A window that takes longer than the wait is missed, never made up.)
  for (const [page, kind, button] of [['/color', 'color', 1], ['/context-menu', 'context-menu', 3], ['/popup-elsewhere', 'popup', 1]]) {
    const signIn = signIns([{ url: `${base}${page}` }]);
    while (!clicks.includes(kind)) {
      await clickSheet(signIn.child.pid, button);
      await pause(500);
    }
    await pause(1000);
    assert.deepEqual(await visibleWindows(signIn.child.pid), [`Sign in to ${base} (not secure)`], page);
    signIn.send('cancel');
    assert.deepEqual(await signIn.results, [{ index: 0, error: 'Sign-in cancelled', code: 'cancelled', url: null }], page);
  }
});

// Every file under `dir`, relative to it.
function filesUnder(dir) {
  return fs.readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => !entry.isDirectory()).map((entry) => path.relative(dir, path.join(entry.parentPath ?? entry.path, entry.name)));
}

test('nothing is downloaded: not a link to an attachment, not an <a download>, not the sign-in page itself', async () => {
  const { results, home } = signIns([{ url: `${base}/download-link` }, { url: `${base}/download-anchor` },
    { url: `${base}/attachment?name=.profile` }]);
  assert.deepEqual(await results, [
    { index: 0, ...signedIn('myapp://done?after=attachment') },
    { index: 1, ...signedIn('myapp://done?after=anchor') },
    { index: 2, code: 'failed', url: null, error: `The sign-in page at ${base} did not load`,
      reason: 'it answered with a file to download, which the sheet does not save' },
  ]);
  const stores = new Set(['data', 'cache']);
  assert.deepEqual(filesUnder(home).filter((file) => !stores.has(file.split(path.sep)[0])), []);
  assert.ok(!filesUnder(home).some((file) => /planted|anchor|profile/.test(file)), filesUnder(home).join(', '));
});

test('a navigation WebKit cannot show is ignored and the sign-in goes on; only the main frame decides', async () => {
  const ignored = ['mailto:support@example.test', 'otherapp://open?x=1', 'myappx://callback?x=1',
    `view-source:${base}/stay`, 'file:///etc/passwd'];
  const list = [...ignored.map((to) => ({ url: `${base}/go?to=${encodeURIComponent(to)}` })), { url: `${base}/framed` }];
  assert.deepEqual(await signIns(list).results, [
    ...ignored.map((to, index) => ({ index, ...signedIn('myapp://done?after=go') })),
    { index: ignored.length, ...signedIn('myapp://done?after=frame') },
  ]);
});

test('a sign-in that cannot go on names the cause', async () => {
  const failed = (error, reason) => ({ code: 'failed', url: null, error, ...(reason ? { reason } : {}) });
  const { results } = signIns([
    { url: `${base}/blank` },
    { url: `${base}/moved?to=${encodeURIComponent('file:///etc/passwd')}` },
    { url: 'otherapp://sign-in' },
  ]);
  assert.deepEqual(await results, [
    { index: 0, ...failed(`The sign-in page at ${base} left for a blank page`, 'the page navigated to about:blank') },
    { index: 1, ...failed(`The sign-in page at ${base} did not load`,
      'WebKit stopped the page on its server\'s answer (as it does for a redirect to a file: URL)') },
    { index: 2, ...failed('The sign-in page at otherapp://sign-in did not load', 'the sheet does not open otherapp: URLs') },
  ]);
});

test('a server that never answers ends the sign-in after 30 s, naming the host; the sheet shows it is loading meanwhile', async () => {
  const sockets = new Set();
  const stalled = net.createServer((socket) => sockets.add(socket)); // accepts, reads, never answers
  cleanups.push(() => { for (const socket of sockets) socket.destroy(); });
  const port = await listen(stalled);
  const signIn = signIns([{ url: `http://127.0.0.1:${port}/sign-in` }]);
  const sheet = await sheetWindow(signIn.child.pid);
  await pause(1000);
  // The loading bar: pixels of the theme's accent blue across the top of the blank page.
  const shot = await screenshot(sheet);
  let bluish = 0;
  for (let y = 0; y < Math.min(12, shot.height); ++y) {
    for (let x = 0; x < shot.width; ++x) {
      const [red, green, blue] = shot.pixel(x, y);
      if (blue > red + 60 && blue > green + 20) ++bluish;
    }
  }
  assert.ok(bluish > 20, `${bluish} bluish pixels in the sheet's top strip`);
  assert.deepEqual(await signIn.results, [{ index: 0, code: 'failed', url: null,
    error: `The sign-in page at http://127.0.0.1:${port} did not load: 127.0.0.1 did not answer within 30 seconds`,
    reason: '127.0.0.1 did not answer' }]);
});

test('the persistent stores are owner-only, made so where they already exist', async () => {
  const home = tempDir('stores');
  const data = path.join(home, 'data', 'quorvel-web-auth');
  const cache = path.join(home, 'cache', 'quorvel-web-auth');
  for (const dir of [data, cache]) {
    fs.mkdirSync(path.join(dir, 'old'), { recursive: true, mode: 0o755 });
    fs.writeFileSync(path.join(dir, 'old', 'record'), 'x', { mode: 0o644 });
    fs.chmodSync(dir, 0o755);
  }
  fs.writeFileSync(path.join(data, 'cookies.sqlite'), '', { mode: 0o644 });
  const { results } = signIns([{ url: `${base}/set-cookie` }], { home, umask: '000' });
  assert.deepEqual((await results).map((outcome) => outcome.url), ['myapp://cookie-set']);
  const loose = [];
  for (const root of [data, cache]) {
    for (const entry of [root, ...fs.readdirSync(root, { recursive: true }).map((name) => path.join(root, name))]) {
      const info = fs.lstatSync(entry);
      if (info.isSymbolicLink()) continue;
      const mode = info.mode & 0o777;
      if (mode !== (info.isDirectory() ? 0o700 : 0o600)) loose.push(`${path.relative(home, entry)}: ${mode.toString(8)}`);
    }
  }
  assert.deepEqual(loose, []);
  assert.ok(fs.statSync(path.join(data, 'cookies.sqlite')).size > 0, 'the cookie was kept');
});
