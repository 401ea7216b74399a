#!/usr/bin/env node
// A minimal host of vellmore-recorder: checks the permission, lists the displays, records the
// first one with --hold, and walks the recording through go, pause, resume and stop, reading
// the recorder's JSON lines with readline. See docs/protocol.md for every line and status.
//
//   node examples/host.mjs <path to vellmore-recorder> <output.mp4> [seconds]
//
// Prints each event as "event <type> <line>", then "recorded <durationMs> ms to <path>" and
// exits 0, or prints "recorder failed: <code>: <message>" (or the exit it saw) and exits 1.
import { spawn, execFile } from 'node:child_process';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';

const [recorder, output, secondsText = '2'] = process.argv.slice(2);
if (!recorder || !output) {
  console.error('usage: node examples/host.mjs <vellmore-recorder> <output.mp4> [seconds]');
  process.exit(2);
}
const recordSeconds = Number(secondsText);

// A side mode prints exactly one line and exits: 0 with its result, 1 with an "error" line.
async function sideMode(flag) {
  let stdout;
  try {
    ({ stdout } = await promisify(execFile)(recorder, [flag]));
  } catch (error) {
    // Exit status 1: the one line is an "error" event.
    stdout = error.stdout;
    if (!stdout) throw error;
  }
  const event = JSON.parse(stdout.trim());
  console.log(`event ${event.type} ${stdout.trim()}`);
  if (event.type === 'error') throw new Error(`${flag}: ${event.code}: ${event.message}`);
  return event;
}

// Runs one recording; resolves with the closing event and the exit status.
function record(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(recorder, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    const send = (word) => child.stdin.write(`${word}\n`);
    let closing = null; // the last "stopped" or "error" line
    const timers = new Set();
    const after = (ms, fn) => timers.add(setTimeout(fn, ms));

    // Forward the host's own Ctrl-C as `stop`: the recorder finishes the file.
    const onInterrupt = () => send('stop');
    process.on('SIGINT', onInterrupt);

    createInterface({ input: child.stdout }).on('line', (line) => {
      const event = JSON.parse(line);
      console.log(`event ${event.type} ${line}`);
      switch (event.type) {
        case 'held': send('go'); break;               // the file begins at this moment
        case 'started': after(500, () => send('pause')); break;
        case 'paused': after(300, () => send('resume')); break;  // the pause is cut out of the file
        case 'resumed': after(recordSeconds * 1000, () => send('stop')); break;
        case 'stopped': closing = event; break;
        case 'error':
          // "stream-stopped" is followed by the normal end; every other error is the last line.
          if (event.code !== 'stream-stopped') closing = event;
          break;
        default: break;  // ready, click, window-frame
      }
    });
    // A recorder that exits closes stdin's pipe: writing then must not end the host.
    child.stdin.on('error', () => {});
    child.on('error', reject);  // could not be started at all
    child.on('close', (status, signal) => {
      process.off('SIGINT', onInterrupt);
      for (const timer of timers) clearTimeout(timer);
      resolve({ closing, status, signal });
    });
  });
}

try {
  const permission = await sideMode('--check-permission');
  if (!permission.granted) throw new Error('screen recording is not allowed');
  const { displays } = await sideMode('--list');
  if (displays.length === 0) throw new Error('no display to record');

  const { closing, status, signal } =
    await record(['--output', output, '--display', String(displays[0].displayId), '--hold']);
  if (status === 0 && closing?.type === 'stopped' && !closing.held) {
    console.log(`recorded ${closing.durationMs} ms to ${closing.path}`);
  } else if (closing?.type === 'error') {
    throw new Error(`${closing.code}: ${closing.message}`);
  } else {
    // A closing line that is not a finished file, or none at all (killed, broken pipe).
    throw new Error(`ended with ${signal ?? `status ${status}`} after ${closing ? JSON.stringify(closing) : 'no closing line'}`);
  }
} catch (error) {
  console.log(`recorder failed: ${error.message}`);
  process.exitCode = 1;
}
