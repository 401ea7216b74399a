'use strict';
// Figures for startInBrowser (see web_auth_browser.sh), in milliseconds over --runs sign-ins:
//   call          startInBrowser's own time on the JavaScript thread (listener up, buildUrl,
//                 the listener's thread told to go)
//   to browser    from the call to the default browser's process running: GIO's look-up of the
//                 default handler and the launch, plus the start of a stand-in browser
//                 (/bin/sh writing the time), which is not ours
//   shell alone   that stand-in's own start, spawned directly, for comparison
//   to callback   from the redirect request being sent (node's http client, same process) to
//                 the callback running: the request read and checked, the page written, the
//                 result handed to the JavaScript thread
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const runs = Number(option('--runs', '30'));
const modulePath = path.resolve(option('--module', path.join(__dirname, '..', 'build', 'lib', 'quorvel-web-auth.node')));

// A private HOME whose default browser writes the wall-clock time (ns) it started at.
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-bench-'));
const stamp = path.join(home, 'stamp.sh');
const log = path.join(home, 'started');
fs.writeFileSync(stamp, `#!/bin/sh\ndate +%s%N >> ${log}\n`, { mode: 0o755 });
fs.mkdirSync(path.join(home, 'applications'));
fs.writeFileSync(path.join(home, 'applications', 'bench-browser.desktop'),
  `[Desktop Entry]\nType=Application\nName=Bench\nExec=${stamp} %u\nMimeType=x-scheme-handler/https;\n`);
fs.writeFileSync(path.join(home, 'mimeapps.list'), '[Default Applications]\nx-scheme-handler/https=bench-browser.desktop\n');
Object.assign(process.env, { HOME: home, XDG_CONFIG_HOME: home, XDG_DATA_HOME: home, XDG_DATA_DIRS: home });

const addon = require(modulePath);
const wallNs = () => BigInt(Math.round((performance.timeOrigin + performance.now()) * 1e6));
const ms = (ns) => Number(ns) / 1e6;
const pause = (delay) => new Promise((resolve) => setTimeout(resolve, delay));

function summary(name, values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  console.log(`${name.padEnd(12)} median ${at(0.5).toFixed(2)}  p90 ${at(0.9).toFixed(2)}  max ${sorted.at(-1).toFixed(2)} ms`);
}

async function once() {
  const before = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).length : 0;
  let redirectUri;
  let resolveCallback;
  const called = new Promise((resolve) => (resolveCallback = resolve));
  const startWall = wallNs();
  const start = process.hrtime.bigint();
  addon.startInBrowser((uri) => {
    redirectUri = uri;
    return 'https://idp.example.test/authorize?state=bench';
  }, null, (error) => resolveCallback(error ? Promise.reject(error) : process.hrtime.bigint()));
  const call = process.hrtime.bigint() - start;
  let started;
  for (;;) {
    const lines = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
    if (lines.length > before) {
      started = BigInt(lines[before]) - startWall;
      break;
    }
    await pause(2);
  }
  const sent = process.hrtime.bigint();
  http.get(`${redirectUri}?code=c&state=bench`, (res) => res.resume());
  const toCallback = (await called) - sent;
  return { call: ms(call), browser: ms(started), callback: ms(toCallback) };
}

(async () => {
  const results = [];
  await once(); // warm-up: first loads of GIO's desktop database and of the module's code
  for (let run = 0; run < runs; ++run) results.push(await once());
  const shell = [];
  for (let run = 0; run < runs; ++run) {
    const t0 = process.hrtime.bigint();
    execFileSync(stamp);
    shell.push(ms(process.hrtime.bigint() - t0));
  }
  console.log(`startInBrowser, ${runs} runs (${os.cpus().length} CPUs, node ${process.version})`);
  summary('call', results.map((r) => r.call));
  summary('to browser', results.map((r) => r.browser));
  summary('shell alone', shell);
  summary('to callback', results.map((r) => r.callback));
  fs.rmSync(home, { recursive: true, force: true });
})();
