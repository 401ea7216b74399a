'use strict';
// Shared by the tests that need an X display: a private Xvfb, X clients run on it, the sheet's
// window, and the teardown of the processes a test file started.
const fs = require('node:fs');
const { spawn, execFile } = require('node:child_process');

// True when display `number`'s abstract socket, the one X clients try first, is the process
// `pid`'s own. Display numbers are only unique among servers sharing a /tmp: one in a mount
// namespace of its own may hold that socket, and clients of this number then reach it instead.
function ownsAbstractSocket(pid, number) {
  const name = `@/tmp/.X11-unix/X${number}`;
  const inodes = new Set(fs.readFileSync('/proc/net/unix', 'utf8').split('\n')
    .map((line) => line.trim().split(/\s+/)).filter((fields) => fields[7] === name).map((fields) => `socket:[${fields[6]}]`));
  return fs.readdirSync(`/proc/${pid}/fd`).some((fd) => {
    try {
      return inodes.has(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
    } catch {
      return false;
    }
  });
}

function spawnXvfb() {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let text = '';
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve({ number: Number(text.trim()), xvfb });
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

// A private Xvfb, once it listens (-displayfd: it names its display then) as the only server
// of its number. Resolves with {display: ":N", xvfb: its ChildProcess}; `children` (a Set of
// ChildProcess) keeps it for killChildren.
async function startXvfb(children) {
  const refused = []; // kept until a number is found, so that each try gets another one
  try {
    for (;;) {
      const { number, xvfb } = await spawnXvfb();
      children.add(xvfb);
      if (ownsAbstractSocket(xvfb.pid, number)) return { display: `:${number}`, xvfb };
      if (refused.push(xvfb) === 20) throw new Error('no X display number of our own');
    }
  } finally {
    for (const xvfb of refused) {
      xvfb.kill('SIGKILL');
      children.delete(xvfb);
    }
  }
}

// Runs an X client on `display` (for 20 s at most) and resolves with its output, trimmed.
function runOn(display, command, args, env = {}) {
  return new Promise((resolve, reject) => {
    execFile(command, args, { env: { ...process.env, DISPLAY: display, ...env }, timeout: 20_000 },
      (error, stdout) => (error ? reject(error) : resolve(stdout.trim())));
  });
}

// Waits (xdotool's own --sync) for the visible sheet ("Sign in…") of process `pid` and returns
// its X11 id. xdotool gives up on a window that goes away while it searches: search again.
async function sheetWindow(display, pid) {
  for (let tries = 1; ; ++tries) {
    try {
      const ids = await runOn(display, 'xdotool', ['search', '--sync', '--all', '--onlyvisible', '--pid', String(pid), '--name', '^Sign in']);
      return Number(ids.split('\n')[0]);
    } catch (error) {
      if (tries === 5) throw error;
    }
  }
}

// An X11 window id as the addon reads a window handle: 8 bytes, native byte order.
function windowHandle(id) {
  const buffer = Buffer.alloc(8);
  if (require('node:os').endianness() === 'LE') buffer.writeBigUInt64LE(BigInt(id));
  else buffer.writeBigUInt64BE(BigInt(id));
  return buffer;
}

// Runs fixtures/sheet-client.js with the given sign-ins (see there) and `env`; `wrap` may put
// a command in front (one that execs the client in place, so that it keeps the pid spawn
// reports), `args` are Node's own. `results` resolves with one outcome per sign-in once the
// client has exited by itself; after `timeoutMs` it is killed and `results` rejects. `children`
// keeps it while it runs.
function spawnSheetClient(children, list, { env, args = [], wrap = (command) => [command[0], command.slice(1)],
  timeoutMs = 60_000 } = {}) {
  const command = [process.execPath, ...args, require('node:path').join(__dirname, 'fixtures', 'sheet-client.js'),
    JSON.stringify(list)];
  const [program, programArgs] = wrap(command);
  const child = spawn(program, programArgs, { env, stdio: ['pipe', 'pipe', 'inherit'] });
  children.add(child);
  const lines = [];
  let buffered = '';
  const waiters = [];
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    for (let newline; (newline = buffered.indexOf('\n')) >= 0; buffered = buffered.slice(newline + 1)) {
      lines.push(JSON.parse(buffered.slice(0, newline)));
    }
    for (const waiter of waiters.splice(0)) waiter();
  });
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  const results = new Promise((resolve, reject) => {
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      children.delete(child);
      for (const waiter of waiters.splice(0)) waiter();
      if (code !== 0) reject(new Error(`sign-in client ended with ${signal ?? code}: ${JSON.stringify(lines)}`));
      else resolve(lines.filter((line) => 'index' in line));
    });
  });
  // Resolves once start() of sign-in `index` has returned (rejects if the client ends first).
  const ready = async (index) => {
    while (!lines.some((line) => line.ready === index)) {
      if (child.exitCode !== null || child.signalCode !== null) throw new Error(`sign-in client ended before sign-in ${index} started`);
      await new Promise((resolve) => waiters.push(resolve));
    }
  };
  return { child, results, ready, send: (line) => child.stdin.write(`${line}\n`) };
}

// Kills what is left of `children` (stopped ones too) and waits until each has gone.
async function killChildren(children) {
  const exits = [...children].filter((child) => child.exitCode === null && child.signalCode === null)
    .map((child) => new Promise((resolve) => child.once('exit', resolve)));
  for (const child of children) child.kill('SIGKILL');
  await Promise.all(exits);
  children.clear();
}

module.exports = { startXvfb, runOn, sheetWindow, windowHandle, spawnSheetClient, killChildren };
