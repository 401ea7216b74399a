'use strict';
// Run by sign_in_start.sh. Two rounds against a local server:
// - superseding: N start() calls in a row, each superseding the one before (a host retrying);
// - one by one: N sign-ins, each started once the one before has called back (its page redirects
//   to the callback at once).
// For each: the time spent inside start() (the JavaScript thread's share of the call itself), and
// the event loop's longest stall meanwhile (the work that follows start(), also on this thread).
const http = require('node:http');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const addon = require(process.env.QUORVEL_WEB_AUTH_ADDON);

const calls = Number(process.argv[process.argv.indexOf('--calls') + 1]) || 200;

function summary(name, durations, loop) {
  const sorted = [...durations].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const ms = (value) => value.toFixed(2);
  console.log(`${name}: ${durations.length} calls; start() ms: first ${ms(durations[0])}${name === 'superseding' ? ' (starts GTK and opens the display)' : ''}, median ${ms(at(0.5))}, ` +
    `p95 ${ms(at(0.95))}, max ${ms(sorted[sorted.length - 1])}, total ${ms(durations.reduce((a, b) => a + b, 0))}; ` +
    `event loop's longest stall ${ms(loop.max / 1e6)} ms, p99 ${ms(loop.percentile(99) / 1e6)} ms`);
}

function timedStart(url, callback) {
  const begin = process.hrtime.bigint();
  addon.start(url, 'myapp', null, false, callback);
  return Number(process.hrtime.bigint() - begin) / 1e6;
}

async function main() {
  const server = http.createServer((request, response) => {
    if (request.url === '/redirect') {
      response.writeHead(302, { location: 'myapp://callback?code=1' });
      return response.end();
    }
    response.writeHead(200, { 'content-type': 'text/html' });
    return response.end('<!doctype html><title>Stay</title>Waiting');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;

  // Superseding: every callback but the last says "Sign-in superseded".
  let loop = monitorEventLoopDelay({ resolution: 1 });
  loop.enable();
  const superseding = [];
  let outstanding = calls;
  await new Promise((resolve) => {
    for (let i = 0; i < calls; ++i) superseding.push(timedStart(`${base}/stay`, () => { if (--outstanding === 0) resolve(); }));
    setTimeout(() => addon.cancel(), 1000);
  });
  loop.disable();
  summary('superseding', superseding, loop);

  loop = monitorEventLoopDelay({ resolution: 1 });
  loop.enable();
  const oneByOne = [];
  for (let i = 0; i < calls; ++i) {
    await new Promise((resolve, reject) => {
      oneByOne.push(timedStart(`${base}/redirect`, (error) => (error ? reject(error) : resolve())));
    });
  }
  loop.disable();
  summary('one by one', oneByOne, loop);
  server.close();
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
