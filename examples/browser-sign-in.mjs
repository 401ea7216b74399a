#!/usr/bin/env node
// A host that signs in through the user's own browser with quorvel-web-auth's startInBrowser
// and npm's openid-client: authorization code flow with PKCE and state, a loopback redirect on
// a port the system picks (RFC 8252), and the token exchange.
//
//   npm install quorvel-web-auth openid-client
//   node examples/browser-sign-in.mjs <issuer URL> <client id> [scope]
//
// The client must be registered as a native public client (no secret) whose redirect URI is
// http://127.0.0.1/callback: providers accept any port on a loopback redirect. Prints
// "signed in as <sub>" and exits 0, or "sign-in failed: <code>: <message>" and exits 1.
import { createRequire } from 'node:module';
import * as oidc from 'openid-client';

const webAuth = createRequire(import.meta.url)('quorvel-web-auth');

const [issuerText, clientId, scope = 'openid'] = process.argv.slice(2);
if (!issuerText || !clientId) {
  console.error('usage: node examples/browser-sign-in.mjs <issuer URL> <client id> [scope]');
  process.exit(2);
}
const issuer = new URL(issuerText);
// Plain HTTP only for a provider on this machine (a local test provider).
const loopback = ['127.0.0.1', 'localhost', '[::1]'].includes(issuer.hostname);
const config = await oidc.discovery(issuer, clientId, undefined, oidc.None(),
  loopback ? { execute: [oidc.allowInsecureRequests] } : undefined);

const codeVerifier = oidc.randomPKCECodeVerifier();
const codeChallenge = await oidc.calculatePKCECodeChallenge(codeVerifier);
const state = oidc.randomState();

// buildUrl runs once, inside startInBrowser, when the listener knows its port. The addon only
// lets a redirect that carries this `state` through.
webAuth.startInBrowser(
  (redirectUri) => oidc.buildAuthorizationUrl(config, {
    redirect_uri: redirectUri, scope, state, code_challenge: codeChallenge, code_challenge_method: 'S256',
  }).href,
  null,
  async (error, callbackUrl) => {
    if (error) {
      console.log(`sign-in failed: ${error.code}: ${error.message}`);
      process.exitCode = 1;
      return;
    }
    try {
      // The redirect URI sent with the code is the callback URL without its query, as it was.
      const tokens = await oidc.authorizationCodeGrant(config, new URL(callbackUrl),
        { pkceCodeVerifier: codeVerifier, expectedState: state });
      console.log(`signed in as ${tokens.claims()?.sub}`);
    } catch (cause) {
      console.log(`sign-in failed: token: ${cause.message}`);
      process.exitCode = 1;
    }
  },
);
console.log('the sign-in page is open in your browser');
