'use strict';
// Where the native module of this package is: the prebuild shipped for this platform and CPU
// (prebuilds/<platform>-<arch>/), else what a source build on install left in build/. Shared by
// index.js and the install step, which must agree on the places.
const fs = require('node:fs');
const path = require('node:path');

const MODULE_FILE = 'quorvel-web-auth.node';
// The module is built against Node-API 8: one binary serves every runtime that offers it.
const NODE_API_VERSION = 8;

function prebuildPath(root = __dirname) {
  return path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, MODULE_FILE);
}

// cmake-js puts the module in build/<configuration>/.
function sourceBuildPaths(root = __dirname) {
  return ['Release', 'Debug', 'RelWithDebInfo', '.'].map((dir) => path.join(root, 'build', dir, MODULE_FILE));
}

// A reason this runtime cannot load the module, or null.
function runtimeProblem() {
  const offered = Number(process.versions.napi || 0);
  if (offered < NODE_API_VERSION) {
    return `this runtime offers Node-API ${offered || 'none'}; quorvel-web-auth needs version ${NODE_API_VERSION}`;
  }
  return null;
}

// The module files that exist, in the order they are tried.
function existingModules(root = __dirname) {
  return [prebuildPath(root), ...sourceBuildPaths(root)].filter((file) => fs.existsSync(file));
}

module.exports = { MODULE_FILE, NODE_API_VERSION, prebuildPath, sourceBuildPaths, runtimeProblem, existingModules };
