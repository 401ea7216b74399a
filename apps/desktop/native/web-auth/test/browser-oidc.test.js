'use strict';
// startInBrowser end to end, offline: a real OpenID provider (npm oidc-provider, a native public
// client with a loopback redirect, PKCE) and Debian's Chromium and Firefox ESR as the system
// browser (picked through a private HOME's mimeapps.list) on a private Xvfb. The host is a child
// Node (fixtures/browser-client.mjs or examples/browser-sign-in.mjs, openid-client) that must
// exit by itself; Chromium's login form is filled in over its DevTools protocol
// (fixtures/drive-login.mjs).
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, execFile } = require('node:child_process');
const { sheetPath } = require('./helpers');
const { browserHome, eventually, request, refused } = require('./browser-support');
const { startXvfb } = require('./x11-support');

const fixtures = path.join(__dirname, 'fixtures');
const missing = ['oidc-provider', 'openid-client'].filter((name) => {
  try {
    require.resolve(`${name}/package.json`);
    return false;
  } catch {
    return true;
  }
});
// The CTest fixture web-auth.npm-install installs them (npm ci from package-lock.json).
const skip = missing.length ? `needs ${missing.join(', ')}: run npm ci in ${path.dirname(__dirname)}` : false;

const children = new Set();
const homes = [];
let display;
let issuer;
const redirects = []; // Location of every redirect the provider sent to a loopback address
// When set, the provider signs this account in and consents for it at once, without pages.
let autoSignIn = null;

async function startProvider() {
  const { default: Provider } = await import('oidc-provider');
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  issuer = `http://127.0.0.1:${server.address().port}`;
  const provider = new Provider(issuer, {
    clients: [{
      client_id: 'desktop', application_type: 'native', token_endpoint_auth_method: 'none',
      redirect_uris: ['http://127.0.0.1/callback'], response_types: ['code'], grant_types: ['authorization_code'],
    }],
    pkce: { required: () => true },
    findAccount: (ctx, sub) => ({ accountId: sub, claims: () => ({ sub }) }),
    cookies: { keys: ['quorvel-test-cookie-key'] },
  });
  const handle = provider.callback();
  server.on('request', (req, res) => {
    if (autoSignIn && req.method === 'GET' && /^\/interaction\/[^/]+$/.test(req.url)) {
      signInAtOnce(provider, req, res, autoSignIn).catch((error) => res.destroy(error));
      return;
    }
    const writeHead = res.writeHead;
    res.writeHead = function (...args) {
      const location = res.getHeader('location');
      if (typeof location === 'string' && location.startsWith('http://127.0.0.1:') && !location.startsWith(issuer)) {
        redirects.push(location);
      }
      return writeHead.apply(this, args);
    };
    handle(req, res);
  });
  return server;
}

// Finishes the provider's interaction for `accountId` as its login and consent forms would.
async function signInAtOnce(provider, req, res, accountId) {
  const details = await provider.interactionDetails(req, res);
  const grant = new provider.Grant({ accountId, clientId: details.params.client_id });
  grant.addOIDCScope(details.params.scope);
  const grantId = await grant.save();
  await provider.interactionFinished(req, res, { login: { accountId }, consent: { grantId } },
    { mergeWithLastSubmission: false });
}

let providerServer;
before(async () => {
  if (skip) return;
  ({ display } = await startXvfb(children));
  providerServer = await startProvider();
});

// The browsers a home's desktop file started, by the pids their launcher wrote, checked against
// the process's command line (a pid of a browser gone long ago may name another process now).
function browserPids(home) {
  if (!home.browserLog) return [];
  return fs.readFileSync(`${home.browserLog}.pids`, 'utf8').split('\n').filter(Boolean).map(Number).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(home.profile);
    } catch {
      return false; // gone already (a second Chromium hands its URL to the first and exits)
    }
  });
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

after(async () => {
  for (const child of children) child.kill('SIGKILL');
  providerServer?.close();
  providerServer?.closeAllConnections();
  // Asked to quit, the browsers take their own helper processes with them.
  const browsers = homes.flatMap(browserPids);
  for (const pid of browsers) process.kill(pid, 'SIGTERM');
  for (const endAt = Date.now() + 10_000; browsers.some(alive) && Date.now() < endAt;) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  for (const pid of browsers.filter(alive)) process.kill(pid, 'SIGKILL');
  for (const home of homes) home.remove();
});

// A fresh folder, removed after the last test (after the browsers using it are gone).
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), prefix));
  homes.push({ browserLog: null, remove: () => fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10 }) });
  return dir;
}

// A private HOME whose default browser is `program` with `args`, started through logged.sh.
function homeWithBrowser(program, args, profile) {
  const home = browserHome();
  home.profile = profile;
  home.browserLog = path.join(home.home, 'browser-output.log');
  fs.writeFileSync(`${home.browserLog}.pids`, '');
  const exec = [path.join(fixtures, 'logged.sh'), home.browserLog, program, ...args, '%U'].join(' ');
  const desktop = path.join(home.env.XDG_DATA_HOME, 'applications', 'test-browser.desktop');
  fs.writeFileSync(desktop, fs.readFileSync(desktop, 'utf8').replace(/^Exec=.*$/m, `Exec=${exec}`));
  homes.push(home);
  return home;
}

// The sign-in host, with its JSON lines; `next(test)` waits for the next line that passes.
function startClient(home) {
  const child = spawn(process.execPath, [path.join(fixtures, 'browser-client.mjs'), issuer, 'desktop'], {
    env: { ...process.env, ...home.env, DISPLAY: display, QUORVEL_WEB_AUTH_ADDON: sheetPath },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  children.add(child);
  const lines = [];
  let stderr = '';
  let wake = () => {};
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(JSON.parse(line));
    wake();
  });
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const next = async (accept, what) => {
    const timer = setTimeout(() => wake(new Error(`timed out waiting for ${what}`)), 120_000);
    try {
      for (;;) {
        const index = lines.findIndex(accept);
        if (index >= 0) return lines.splice(index, 1)[0];
        const failure = await new Promise((resolve) => (wake = resolve));
        if (failure) throw failure;
      }
    } finally {
      clearTimeout(timer);
    }
  };
  return {
    send: (command) => child.stdin.write(`${JSON.stringify(command)}\n`),
    ready: (index) => next((line) => line.ready === index, `sign-in ${index} to start`),
    result: (index) => next((line) => line.index === index, `the callback of sign-in ${index}`),
    // stdin closed: the host has nothing more to do and must end by itself.
    finish: async () => {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
      const status = await exited;
      clearTimeout(timer);
      children.delete(child);
      return { ...status, stderr };
    },
  };
}

// The environment without the sanitizer runtime the tests may preload, for programs that load
// nothing of ours.
function plainEnv() {
  const { LD_PRELOAD, ASAN_OPTIONS, ...env } = process.env;
  return env;
}

function drive(protocol, port, login, stopAtConsent = false) {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ['--experimental-websocket', path.join(fixtures, 'drive-login.mjs'), protocol,
      String(port), issuer, login, ...(stopAtConsent ? ['stop-at-consent'] : [])], { timeout: 240_000, env: plainEnv() },
    (error, stdout, stderr) => (error ? reject(new Error(`${error.message}\n${stderr}`)) : resolve(stdout.trim().split('\n'))));
  });
}

// The signed-in redirect as the provider sent it, and as the host got it.
function assertSignedIn(result, redirectUri, sub) {
  assert.equal(result.error, null);
  assert.equal(result.url, redirects.at(-1), 'the callback URL is the redirect the browser followed, byte for byte');
  assert.ok(result.url.startsWith(`${redirectUri}?`), result.url);
  assert.equal(result.sub, sub, result.tokenError ?? 'the token exchange succeeded');
}

const root = process.getuid() === 0;

test('Chromium: a sign-in through the login form, a second on its cookie, cancel on the consent page, and sheet and browser superseding each other',
  { skip, timeout: 400_000 }, async () => {
    const profile = tempDir('quorvel-chromium-');
    const home = homeWithBrowser('/usr/bin/chromium', [
      ...(root ? ['--no-sandbox'] : []), `--user-data-dir=${profile}`, '--remote-debugging-port=0',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
      '--no-default-browser-check', '--password-store=basic', '--disable-gpu'], profile);
    const host = startClient(home);

    host.send({ browser: {} });
    const first = await host.ready(0);
    const devtoolsPort = await eventually(() => {
      try {
        return Number(fs.readFileSync(path.join(profile, 'DevToolsActivePort'), 'utf8').split('\n')[0]);
      } catch {
        return 0;
      }
    }, 'Chromium to start', 120_000);
    assert.deepEqual(await drive('cdp', devtoolsPort, 'alice'), ['login', 'consent']);
    assertSignedIn(await host.result(0), first.redirectUri, 'alice');
    assert.ok(await refused(Number(new URL(first.redirectUri).port)), 'the listener is closed');

    // The browser's session cookie signs the user in again: no login form this time (the
    // provider asks a native client for consent every time).
    host.send({ browser: {} });
    const second = await host.ready(1);
    assert.deepEqual(await drive('cdp', devtoolsPort, 'alice'), ['consent']);
    assertSignedIn(await host.result(1), second.redirectUri, 'alice');

    // cancel() while the consent page is up.
    host.send({ browser: {} });
    const third = await host.ready(2);
    const thirdPort = Number(new URL(third.redirectUri).port);
    assert.deepEqual(await drive('cdp', devtoolsPort, 'alice', true), ['consent-shown']);
    assert.equal((await request(thirdPort, '/callback?code=stolen&state=forged')).status, 400);
    assert.equal((await request(thirdPort, '/other')).status, 404);
    host.send('cancel');
    const cancelled = await host.result(2);
    assert.deepEqual([cancelled.error, cancelled.code, cancelled.url], ['Sign-in cancelled', 'cancelled', null]);
    assert.ok(await refused(thirdPort), 'a consent given now finds no server');

    // The real sheet and the browser end each other.
    host.send({ sheet: `${issuer}/.well-known/openid-configuration` });
    await host.ready(3);
    host.send({ browser: {} });
    const fifth = await host.ready(4);
    assert.deepEqual([(await host.result(3)).error], ['Sign-in superseded']);
    host.send({ sheet: `${issuer}/.well-known/openid-configuration` });
    await host.ready(5);
    assert.deepEqual([(await host.result(4)).error], ['Sign-in superseded']);
    assert.ok(await refused(Number(new URL(fifth.redirectUri).port)));
    host.send('cancel');
    assert.equal((await host.result(5)).error, 'Sign-in cancelled');

    const { code, signal, stderr } = await host.finish();
    assert.deepEqual({ code, signal, stderr }, { code: 0, signal: null, stderr: '' }, 'the host exits by itself, silently');
  });

// examples/browser-sign-in.mjs as a host application would run it: from a folder whose
// node_modules has openid-client and quorvel-web-auth (this package, loading the build's module).
function exampleHost(home) {
  const app = tempDir('quorvel-example-');
  const modules = path.join(app, 'node_modules');
  fs.mkdirSync(modules);
  const installed = path.join(path.dirname(__dirname), 'node_modules');
  for (const name of fs.readdirSync(installed)) fs.symlinkSync(path.join(installed, name), path.join(modules, name));
  fs.symlinkSync(path.dirname(__dirname), path.join(modules, 'quorvel-web-auth'));
  const example = path.join(app, 'browser-sign-in.mjs');
  fs.copyFileSync(path.join(__dirname, '..', '..', '..', '..', '..', 'examples', 'browser-sign-in.mjs'), example);
  return new Promise((resolve) => {
    execFile(process.execPath, [example, issuer, 'desktop'], {
      env: { ...process.env, ...home.env, DISPLAY: display, QUORVEL_WEB_AUTH_ADDON: sheetPath }, timeout: 240_000,
    }, (error, stdout, stderr) => resolve({ code: error ? error.code ?? error.signal : 0, stdout, stderr }));
  });
}

// Firefox is not driven: the provider signs the user in by itself (the login form is
// Chromium's part above).
test('Firefox ESR: the example host signs in and exchanges the code', { skip, timeout: 400_000 }, async () => {
  const profile = tempDir('quorvel-firefox-');
  fs.writeFileSync(path.join(profile, 'user.js'), [
    'browser.shell.checkDefaultBrowser', 'browser.aboutwelcome.enabled', 'datareporting.policy.dataSubmissionEnabled',
    'toolkit.telemetry.reportingpolicy.firstRun', 'app.update.auto', 'network.captive-portal-service.enabled',
    'network.connectivity-service.enabled', 'browser.safebrowsing.malware.enabled', 'browser.safebrowsing.phishing.enabled',
    'extensions.update.enabled', 'browser.newtabpage.enabled',
  ].map((name) => `user_pref("${name}", false);`).join('\n') +
    '\nuser_pref("browser.startup.homepage_override.mstone", "ignore");\n');
  const home = homeWithBrowser('/usr/bin/firefox-esr', ['--no-remote', '--profile', profile], profile);
  autoSignIn = 'bob';
  try {
    const result = await exampleHost(home);
    assert.deepEqual(result, { code: 0, stdout: 'the sign-in page is open in your browser\nsigned in as bob\n', stderr: '' },
      `signed in, and exited by itself\nFirefox said:\n${fs.readFileSync(home.browserLog, 'utf8').slice(-2000)}`);
  } finally {
    autoSignIn = null;
  }
  assert.match(redirects.at(-1), /^http:\/\/127\.0\.0\.1:\d+\/callback\?code=/);
});
