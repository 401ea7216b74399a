'use strict';
// The addon as a host application gets it: the package folder `cmake --install` makes, packed
// with `npm pack`, installed from the tarball into a fresh application folder and required by
// name, with no variable naming a module.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { scriptedPath } = require('./helpers');

const buildDir = process.env.VELLMORE_BUILD_DIR;
const cmake = process.env.VELLMORE_CMAKE_COMMAND || 'cmake';
let work;
let packageDir;

// The environment of npm and of the application: the variables that point this repository's
// tests at its build tree are gone.
function appEnv(extra = {}) {
  const env = { ...process.env, npm_config_audit: 'false', npm_config_fund: 'false',
    npm_config_update_notifier: 'false', ...extra };
  delete env.QUORVEL_WEB_AUTH_ADDON;
  delete env.QUORVEL_WEB_AUTH_SCRIPTED_ADDON;
  for (const [key, value] of Object.entries(env)) if (value === undefined) delete env[key];
  return env;
}

// A hang guard only: a source build (cmake-js compiling the module) takes minutes on a small,
// busy machine.
function run(command, args, options) {
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: 600_000, ...options });
  if (result.status !== 0) {
    const how = result.error?.code === 'ETIMEDOUT' ? 'was stopped after 600 s' : `exited with ${result.status ?? result.signal}`;
    assert.fail(`${command} ${args.join(' ')} ${how}:\n${result.stdout}\n${result.stderr}`);
  }
  return result.stdout;
}

// A copy of the installed package folder, changed by `edit`, packed; the tarball's path and
// the files in it.
function pack(name, edit = () => {}) {
  const dir = path.join(work, name);
  fs.cpSync(packageDir, dir, { recursive: true });
  edit(dir);
  const out = run('npm', ['pack', '--json', '--pack-destination', dir, dir], { env: appEnv() });
  const [summary] = JSON.parse(out);
  return { tarball: path.join(dir, summary.filename), files: summary.files.map((f) => f.path) };
}

// A fresh application folder with the tarball installed.
function install(tarball, { offline = true, env = {} } = {}) {
  const app = fs.mkdtempSync(path.join(work, 'app-'));
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({
    name: 'host-app', version: '1.0.0', private: true,
    // npm releases that gate install steps ask for them to be allowed.
    allowScripts: { 'quorvel-web-auth': true },
  }));
  run('npm', ['install', ...(offline ? ['--offline'] : []), tarball], { cwd: app, env: appEnv(env) });
  return app;
}

// Runs `script` with node inside the application folder; its stdout.
function inApp(app, script, env = {}) {
  return run(process.execPath, ['-e', script], { cwd: app, env: appEnv(env) }).trim();
}

before(() => {
  assert.ok(buildDir, 'VELLMORE_BUILD_DIR names the build folder (CTest sets it)');
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-web-auth-package-'));
  const prefix = path.join(work, 'prefix');
  run(cmake, ['--install', buildDir, '--component', 'web-auth', '--prefix', prefix]);
  packageDir = path.join(prefix, 'lib', 'node_modules', 'quorvel-web-auth');
});

after(() => {
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('the packed package installs offline and loads by name from its prebuild', () => {
  const { tarball, files } = pack('sheet');
  const prebuild = `prebuilds/${process.platform}-${process.arch}/quorvel-web-auth.node`;
  for (const file of ['package.json', 'index.js', 'binding.js', 'index.d.ts', 'README.md', prebuild,
    'scripts/install.js', 'CMakeLists.txt', 'web_auth.cpp']) {
    assert.ok(files.includes(file), `${file} is in the package: ${files.join(', ')}`);
  }
  assert.ok(!files.some((f) => f.startsWith('test/') || f === 'session_scripted.cpp'), files.join(', '));

  const app = install(tarball);
  assert.ok(!fs.existsSync(path.join(app, 'node_modules', 'quorvel-web-auth', 'build')), 'no source build ran');
  const out = inApp(app, `
    const auth = require('quorvel-web-auth');
    let thrown;
    try { auth.start('https://sign-in.example.test/', 'myapp', null, false); } catch (e) { thrown = e.message; }
    console.log(JSON.stringify({ start: typeof auth.start, cancel: typeof auth.cancel,
      cancelReturns: String(auth.cancel()), thrown, resolved: require.resolve('quorvel-web-auth') }));`);
  assert.deepEqual(JSON.parse(out), { start: 'function', cancel: 'function', cancelReturns: 'undefined',
    thrown: 'start needs 5 arguments',
    resolved: path.join(fs.realpathSync(app), 'node_modules', 'quorvel-web-auth', 'index.js') });
});

test('the scripted sign-in lifecycle through the installed package', () => {
  // The same package with the scripted sessions' build as its prebuild.
  const { tarball } = pack('scripted', (dir) => {
    fs.copyFileSync(scriptedPath, path.join(dir, 'prebuilds', `${process.platform}-${process.arch}`, 'quorvel-web-auth.node'));
  });
  const app = install(tarball);
  const out = inApp(app, `
    const auth = require('quorvel-web-auth');
    const outcomes = [];
    const record = (name) => (error, url) => outcomes.push({ name, url, message: error && error.message, code: error && error.code });
    auth.start('https://sign-in.example.test/a', 'myapp', null, false, record('superseded'));
    auth.start('https://sign-in.example.test/b', 'myapp', Buffer.alloc(8), true, record('completed'));
    const second = auth.__test.sessions()[1];
    auth.__test.complete(second.id, { url: 'myapp://callback?code=42' }, 5);
    setTimeout(() => {
      auth.start('https://sign-in.example.test/c', 'myapp', null, false, record('cancelled'));
      auth.cancel();
      setTimeout(() => console.log(JSON.stringify({ outcomes, sessions: auth.__test.sessions().length,
        ephemeral: second.ephemeral })), 50);
    }, 100);`);
  const result = JSON.parse(out);
  assert.deepEqual(result.outcomes, [
    { name: 'superseded', url: null, message: 'Sign-in superseded', code: 'cancelled' },
    { name: 'completed', url: 'myapp://callback?code=42', message: null, code: null },
    { name: 'cancelled', url: null, message: 'Sign-in cancelled', code: 'cancelled' },
  ]);
  assert.equal(result.sessions, 3);
  assert.equal(result.ephemeral, true);
});

test('without a fitting prebuild the install step builds the module from the package sources', (t) => {
  const { tarball, files } = pack('source', (dir) => fs.rmSync(path.join(dir, 'prebuilds'), { recursive: true }));
  assert.ok(!files.some((f) => f.startsWith('prebuilds/')));
  // cmake-js comes from the registry; the module is an ordinary, uninstrumented build.
  let app;
  try {
    app = install(tarball, { offline: false, env: { LD_PRELOAD: undefined } });
  } catch (error) {
    // Only a registry that cannot be reached excuses a failed source build.
    if (spawnSync('npm', ['ping'], { env: appEnv({ LD_PRELOAD: undefined }), timeout: 30_000 }).status !== 0) {
      t.skip(`the npm registry is not reachable, so cmake-js cannot be fetched: ${error.message.split('\n')[0]}`);
      return;
    }
    throw error;
  }
  const built = path.join(app, 'node_modules', 'quorvel-web-auth', 'build', 'Release', 'quorvel-web-auth.node');
  assert.ok(fs.existsSync(built), 'the source build left build/Release/quorvel-web-auth.node');
  assert.equal(inApp(app, `const a = require('quorvel-web-auth'); console.log(typeof a.start, typeof a.cancel)`,
    { LD_PRELOAD: undefined }), 'function function');
});
