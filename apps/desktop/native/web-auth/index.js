'use strict';
// Loads the native module: the prebuild for this platform, else the module a source build on
// install made (see binding.js). QUORVEL_WEB_AUTH_ADDON, when set, names another build of the
// module to load instead (this repository's tests use it for their build tree).
const path = require('node:path');
const binding = require('./binding');

function load() {
  const problem = binding.runtimeProblem();
  if (problem) throw new Error(`quorvel-web-auth: ${problem}`);

  const override = process.env.QUORVEL_WEB_AUTH_ADDON;
  const tried = override ? [path.resolve(override)] : binding.existingModules();
  if (tried.length === 0) {
    throw new Error(
      `quorvel-web-auth: no native module for ${process.platform}-${process.arch} ` +
        `(looked for ${binding.prebuildPath()} and ${binding.sourceBuildPaths()[0]}). ` +
        'Reinstall the package so that its install step builds it from source ' +
        '(needs cmake, a C++ compiler, pkg-config and the WebKitGTK 4.1 development files), ' +
        'or run `cmake --build` with the repository\'s preset and set QUORVEL_WEB_AUTH_ADDON to the built module.',
    );
  }
  // A prebuild this system cannot load (other library versions) gives way to a source build.
  let firstError;
  for (const file of tried) {
    try {
      return require(file);
    } catch (cause) {
      const reason = cause && cause.code === 'MODULE_NOT_FOUND' ? 'does not exist' : 'could not be loaded';
      firstError ??= new Error(`quorvel-web-auth: the native module ${file} ${reason}: ${cause.message}`, { cause });
    }
  }
  throw firstError;
}

module.exports = load();
