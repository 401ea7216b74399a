'use strict';
// Shared by the tests of startInBrowser: a private HOME whose default browser is a desktop file
// of our choosing, and plain HTTP requests to the loopback listener.
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { eventually, pause } = require('./helpers');

const recordUrl = path.join(__dirname, 'fixtures', 'record-url.sh');

// A fresh HOME (and XDG folders under it) whose http: and https: handler runs `exec` (a desktop
// file Exec line, "%u" standing for the URL). Returns {home, env, log}: `env` is what a process
// needs to use it, `log` the file record-url.sh writes to.
function browserHome(exec = `${recordUrl} %u`) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-web-auth-home-'));
  const applications = path.join(home, '.local', 'share', 'applications');
  const config = path.join(home, '.config');
  fs.mkdirSync(applications, { recursive: true });
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(applications, 'test-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Test browser', `Exec=${exec}`,
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;', '',
  ].join('\n'));
  fs.writeFileSync(path.join(config, 'mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/http=test-browser.desktop',
    'x-scheme-handler/https=test-browser.desktop', '',
  ].join('\n'));
  const log = path.join(home, 'browser.log');
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: config,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    QUORVEL_TEST_BROWSER_LOG: log,
  };
  return { home, env, log, remove: () => fs.rmSync(home, { recursive: true, force: true }) };
}

// The URLs the stand-in browser was asked to open so far.
function openedUrls(log) {
  try {
    return fs.readFileSync(log, 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// Sends `head` (a complete request head, "\r\n" line ends) as it is and reads the answer until
// the server closes or has sent a whole response: {status, headers, body}.
function rawRequest(port, head) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let text = '';
    const done = () => {
      socket.destroy();
      const [top, ...rest] = text.split('\r\n\r\n');
      const [statusLine, ...fields] = top.split('\r\n');
      const headers = {};
      for (const field of fields) {
        const colon = field.indexOf(':');
        headers[field.slice(0, colon).toLowerCase()] = field.slice(colon + 1).trim();
      }
      resolve({ status: Number(statusLine.split(' ')[1]), headers, body: rest.join('\r\n\r\n') });
    };
    socket.setEncoding('latin1');
    socket.on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\r\n\r\n');
      if (end < 0) return;
      const length = /\r\ncontent-length: *(\d+)/i.exec(text.slice(0, end));
      if (length && text.length >= end + 4 + Number(length[1])) done();
    });
    socket.on('end', done);
    socket.on('error', reject);
    socket.write(head);
  });
}

// GET (or `method`) `target` with the listener's own Host unless `host` says otherwise.
function request(port, target, { method = 'GET', host = `127.0.0.1:${port}`, extra = '' } = {}) {
  const hostLine = host === null ? '' : `Host: ${host}\r\n`;
  return rawRequest(port, `${method} ${target} HTTP/1.1\r\n${hostLine}${extra}Connection: close\r\n\r\n`);
}

// True when nothing listens on the port any more.
function refused(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => {
      socket.destroy();
      resolve(false);
    });
    socket.on('error', () => resolve(true));
  });
}

module.exports = { recordUrl, browserHome, openedUrls, eventually, pause, rawRequest, request, refused };
