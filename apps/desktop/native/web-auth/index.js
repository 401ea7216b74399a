'use strict';
// Loads the native addon: $QUORVEL_WEB_AUTH_ADDON when set, else the project build's
// build/lib/quorvel-web-auth.node.
const path = require('node:path');

const addonPath = process.env.QUORVEL_WEB_AUTH_ADDON
  ? path.resolve(process.env.QUORVEL_WEB_AUTH_ADDON)
  : path.join(__dirname, '..', '..', '..', '..', 'build', 'lib', 'quorvel-web-auth.node');

let addon;
try {
  addon = require(addonPath);
} catch (cause) {
  if (cause && cause.code === 'MODULE_NOT_FOUND') {
    throw new Error(
      `quorvel-web-auth: the native addon has not been built (looked for ${addonPath}). ` +
        'Build it from the repository root with `cmake --preset default && ' +
        'cmake --build --preset default --target quorvel-web-auth`, ' +
        'or point QUORVEL_WEB_AUTH_ADDON at a built quorvel-web-auth.node.',
      { cause },
    );
  }
  throw cause;
}

module.exports = addon;
