'use strict';
// The real WebKitGTK sheet in a headless GNOME Wayland session with Xwayland (mutter), for the
// hosts such a desktop has: an X11 host on Xwayland, a native Wayland host, and hosts that run
// GTK themselves on either. Each host is a child Node (fixtures/sheet-client.js) with
// GDK_BACKEND unset; what it shows is looked for in mutter's own screen cast, typing comes from
// mutter's remote-desktop keyboard, and its stderr must stay empty.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFile, execFileSync } = require('node:child_process');
const { sheetPath } = require('./helpers');
const { WaylandSession } = require('./fixtures/wayland-session');

const client = path.join(__dirname, 'fixtures', 'sheet-client.js');
const pageColour = [0xd0, 0x20, 0xb0];
const hex = (rgb) => `#${rgb.map((c) => c.toString(16).padStart(2, '0')).join('')}`;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const children = new Set();
let session;
let server;
let base;
let hostGtkModule;
let workDir;

// A page filled with one colour whose text field has the focus; once what was typed ends in "ok"
// the page goes to the callback (a fresh keyboard may lose its first key).
function respond(request, response) {
  response.writeHead(200, { 'content-type': 'text/html' });
  response.end(`<!doctype html><title>Type</title><body style="margin:0;background:${hex(pageColour)}">` +
    '<input id="field" autofocus style="position:fixed;left:-200px">' +
    '<script>const field = document.getElementById("field"); field.focus();' +
    'field.addEventListener("input", () => { if (field.value.endsWith("ok")) ' +
    'location = "myapp://typed?value=ok"; });</script></body>');
}

function x11(command, args) {
  return new Promise((resolve, reject) => {
    execFile(command, args, { env: session.environment(), timeout: 20_000 },
      (error, stdout) => (error ? reject(error) : resolve(stdout.trim())));
  });
}

// The X11 windows of `pid` named "Sign in…" on Xwayland now.
async function x11Sheets(pid) {
  const found = await x11('xdotool', ['search', '--all', '--onlyvisible', '--pid', String(pid), '--name', '^Sign in'])
    .catch(() => '');
  return found.split('\n').filter(Boolean).map(Number);
}

async function transientFor(id) {
  const match = /window id # (0x[0-9a-f]+)/.exec(await x11('xprop', ['-id', String(id), 'WM_TRANSIENT_FOR']));
  return match ? Number(match[1]) : null;
}

// A host running the given sign-ins (see sheet-client.js) in the session.
function host(signIns, { hostGtk, env = {} } = {}) {
  const childEnv = session.environment({ QUORVEL_WEB_AUTH_ADDON: sheetPath,
    LD_PRELOAD: process.env.LD_PRELOAD, ASAN_OPTIONS: process.env.ASAN_OPTIONS,
    XDG_DATA_HOME: path.join(workDir, 'data'), XDG_CACHE_HOME: path.join(workDir, 'cache'), ...env });
  for (const [key, value] of Object.entries(childEnv)) if (value === undefined) delete childEnv[key];
  const child = spawn(process.execPath, [client, JSON.stringify({ hostGtk, signIns })],
    { env: childEnv, stdio: ['pipe', 'pipe', 'pipe'] });
  children.add(child);
  const lines = [];
  let stderr = '';
  let buffered = '';
  const waiters = [];
  child.stderr.on('data', (chunk) => (stderr += chunk));
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    let newline;
    while ((newline = buffered.indexOf('\n')) >= 0) {
      lines.push(JSON.parse(buffered.slice(0, newline)));
      buffered = buffered.slice(newline + 1);
      for (const waiter of waiters.splice(0)) waiter();
    }
  });
  const timer = setTimeout(() => child.kill('SIGKILL'), 90_000);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    clearTimeout(timer);
    children.delete(child);
    for (const waiter of waiters.splice(0)) waiter();
    resolve(signal ?? code);
  }));
  const line = async (predicate) => {
    for (;;) {
      const found = lines.find(predicate);
      if (found) return found;
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`host ended early (${child.signalCode ?? child.exitCode}): ${JSON.stringify(lines)} ${stderr}`);
      }
      await new Promise((resolve) => waiters.push(resolve));
    }
  };
  // Every outcome, once the host has exited by itself, with nothing on its stderr.
  const results = async () => {
    const status = await exited;
    assert.equal(status, 0, `host ended with ${status}: ${JSON.stringify(lines)} ${stderr}`);
    assert.equal(stderr, '', 'the host wrote to stderr');
    return lines.filter((entry) => 'index' in entry);
  };
  return {
    child, results, send: (text) => child.stdin.write(`${text}\n`),
    ready: (index) => line((entry) => entry.ready === index),
    outcome: (index) => line((entry) => entry.index === index),
    host: () => line((entry) => 'host' in entry).then((entry) => entry.host),
    settled: (index) => lines.some((entry) => entry.index === index),
  };
}

// Types "ok" until sign-in `index` has an outcome (the first keys of a fresh input session may
// be lost), then returns that outcome.
async function typeUntilCalledBack(signIn, index) {
  for (let tries = 0; tries < 40 && !signIn.settled(index); ++tries) {
    await session.type('ok');
    await Promise.race([signIn.outcome(index), pause(500)]);
  }
  return signIn.outcome(index);
}

// The sheet's page on the compositor's screen, as sheet-sized as the screen allows.
async function sheetOnScreen() {
  const area = await session.waitForArea(pageColour);
  assert.ok(area.right - area.left > 300 && area.bottom - area.top > 300, JSON.stringify(area));
  return area;
}

const typed = (index) => ({ index, error: null, code: null, url: 'myapp://typed?value=ok' });
const cancelled = (index) => ({ index, error: 'Sign-in cancelled', code: 'cancelled', url: null });

// Sign-in `first` is typed into and calls back; `first + 1` shows again and closes on cancel().
async function typeThenCancel(signIn, first, checkShown = async () => {}) {
  await signIn.ready(first);
  await checkShown(await sheetOnScreen());
  assert.deepEqual(await typeUntilCalledBack(signIn, first), typed(first));
  await signIn.ready(first + 1);
  await sheetOnScreen();
  signIn.send('cancel');
  assert.deepEqual(await signIn.outcome(first + 1), cancelled(first + 1));
  await session.waitForArea(pageColour, (area) => area === null);
}

// Node's own headers: beside its binary (/usr/bin/node -> /usr/include/node), as Debian and
// Node's own builds place them.
function nodeHeaders() {
  const besideBinary = path.join(path.dirname(process.execPath), '..', 'include', 'node');
  return fs.existsSync(path.join(besideBinary, 'node_api.h')) ? besideBinary : '/usr/include/node';
}

before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-web-auth-wayland-'));
  hostGtkModule = path.join(workDir, 'host-gtk.node');
  execFileSync('cc', ['-shared', '-fPIC', '-o', hostGtkModule, path.join(__dirname, 'fixtures', 'host-gtk.c'),
    `-I${nodeHeaders()}`, ...execFileSync('pkg-config', ['--cflags', '--libs', 'gtk+-3.0']).toString().trim().split(/\s+/)]);
  server = http.createServer(respond);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  session = await new WaylandSession().start();
});

after(async () => {
  server?.close();
  const exits = [...children].map((child) => new Promise((resolve) => child.once('exit', resolve)));
  for (const child of children) child.kill('SIGKILL');
  await Promise.all(exits);
  await session?.stop();
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

test('a host on Xwayland gets the sheet on X11, transient for its window', async () => {
  const anchor = spawn('xeyes', ['-name', 'quorvel-anchor', '-geometry', '700x500+100+100'],
    { env: session.environment(), stdio: 'ignore' });
  children.add(anchor);
  try {
    const anchorId = Number((await x11('xdotool', ['search', '--sync', '--classname', 'quorvel-anchor'])).split('\n')[0]);
    const signIn = host([{ url: `${base}/type`, window: String(anchorId) }, { url: `${base}/stay`, window: String(anchorId) }]);
    await typeThenCancel(signIn, 0, async () => {
      const [sheet] = await x11Sheets(signIn.child.pid);
      assert.ok(sheet, 'the sheet is an X11 window');
      assert.equal(await transientFor(sheet), anchorId);
    });
    assert.deepEqual(await signIn.results(), [typed(0), cancelled(1)]);
  } finally {
    anchor.kill();
    children.delete(anchor);
  }
});

test('a native Wayland host gets the sheet on Wayland, after a start that found no display', async () => {
  // Xwayland's DISPLAY is there too, as on any GNOME desktop: without an X11 host window (a
  // handle that names none included) the sheet is a Wayland window all the same.
  const signIn = host([
    { url: `${base}/type`, env: { WAYLAND_DISPLAY: 'wayland-absent', DISPLAY: null } },
    { url: `${base}/type`, window: String(0x7fff_fff0),
      env: { WAYLAND_DISPLAY: session.waylandDisplay, DISPLAY: session.x11Display } },
    { url: `${base}/stay` },
  ]);
  assert.deepEqual(await signIn.outcome(0),
    { index: 0, error: 'The sign-in session could not start', code: 'failed', url: null,
      reason: 'there is no display to show the sign-in sheet on' });
  await typeThenCancel(signIn, 1, async (area) => {
    assert.deepEqual(await x11Sheets(signIn.child.pid), [], 'no X11 window');
    // Alone on the screen, GNOME centres it.
    const centre = [(area.left + area.right) / 2, (area.top + area.bottom) / 2];
    assert.ok(Math.abs(centre[0] - area.screen.width / 2) < 40 && Math.abs(centre[1] - area.screen.height / 2) < 60,
      JSON.stringify(area));
  });
  assert.equal((await signIn.results()).length, 3);
});

test('a host that runs GTK itself gets the sheet on its display, on X11 and on Wayland, and its loop runs', async () => {
  // The last host started GTK but runs no loop of its own: the addon has to.
  for (const { backends, drive } of [{ backends: 'x11', drive: true }, { backends: 'wayland', drive: true },
    { backends: 'wayland', drive: false }]) {
    const what = `${backends}${drive ? '' : ', loop not run by the host'}`;
    const signIn = host([{ url: `${base}/type`, window: 'host' }, { url: `${base}/stay`, window: 'host' }],
      { hostGtk: { module: hostGtkModule, backends, drive } });
    const hostWindow = await signIn.host();
    assert.equal(hostWindow?.backend, backends);
    await typeThenCancel(signIn, 0, async () => {
      const sheets = await x11Sheets(signIn.child.pid);
      if (backends === 'x11') {
        assert.equal(sheets.length, 1, what);
        assert.equal(await transientFor(sheets[0]), Number(hostWindow.window), what);
      } else {
        assert.deepEqual(sheets, [], `${what}: no X11 window`);
      }
    });
    assert.deepEqual(await signIn.results(), [typed(0), cancelled(1)], what);
  }
});
