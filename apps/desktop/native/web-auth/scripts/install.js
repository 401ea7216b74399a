#!/usr/bin/env node
'use strict';
// The package's install step. Keeps the shipped prebuild when this runtime loads it; otherwise
// builds the module from the package's own sources with cmake-js, which takes the Node-API
// headers from the node-api-headers package (nothing else is downloaded for a Node-API
// module). cmake-js comes through npm when it is not installed already.
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const binding = require('../binding');

const root = path.join(__dirname, '..');
const CMAKE_JS = 'cmake-js@7';

function fail(message) {
  console.error(`quorvel-web-auth: ${message}`);
  process.exit(1);
}

const problem = binding.runtimeProblem();
if (problem) fail(problem);

const prebuild = binding.prebuildPath(root);
try {
  require(prebuild);
  process.exit(0);
} catch (error) {
  const why = error.code === 'MODULE_NOT_FOUND' ? `no prebuild for ${process.platform}-${process.arch}` : error.message;
  console.error(`quorvel-web-auth: ${why}; building the module from source`);
}

const npm = process.env.npm_execpath
  ? [process.execPath, [process.env.npm_execpath]]
  : [process.platform === 'win32' ? 'npm.cmd' : 'npm', []];
const build = spawnSync(npm[0], [...npm[1], 'exec', '--yes', `--package=${CMAKE_JS}`, '--',
  'cmake-js', 'compile', '--target', 'quorvel-web-auth'], { cwd: root, stdio: 'inherit' });
if (build.error) fail(`could not run cmake-js: ${build.error.message}`);
if (build.status !== 0) fail(`the source build failed (cmake-js exited with ${build.status})`);

const built = binding.sourceBuildPaths(root).find((file) => {
  try {
    require(file);
    return true;
  } catch {
    return false;
  }
});
if (!built) fail(`the source build left no loadable ${binding.MODULE_FILE} under ${path.join(root, 'build')}`);
