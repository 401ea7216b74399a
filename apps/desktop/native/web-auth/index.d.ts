/** How a sign-in ended without a callback URL. */
export interface SignInError extends Error {
  /** "cancelled": dismissed by the user, cancel(), or superseded by a newer sign-in. */
  code: 'cancelled' | 'failed';
  /**
   * With "failed", where the cause is known: what went wrong, in words ("there is no display to
   * show the sign-in sheet on", "127.0.0.1 did not answer", "it led to a file: URL, which the
   * sheet does not open"). The message stays as it is; absent when the cause is unknown.
   */
  reason?: string;
}

/** Called exactly once per start() or startInBrowser() that did not throw, always asynchronously. */
export type SignInCallback = (error: SignInError | null, url: string | null) => void;

/**
 * Opens the sign-in sheet on `url` and waits until the browser is sent to a URL of
 * `callbackScheme`. `windowHandle` is a Buffer whose first 8 bytes (native byte order) hold the
 * host window's native handle (an X11 window id on Linux); anything else means no window.
 * A newer start() supersedes an outstanding one. Throws only for bad arguments.
 */
export function start(
  url: string,
  callbackScheme: string,
  windowHandle: Buffer | null | undefined,
  ephemeral: boolean,
  callback: SignInCallback,
): void;

/** Abandons the outstanding sign-in, if any; its callback gets "Sign-in cancelled". */
export function cancel(): void;

/** Options of startInBrowser(). */
export interface BrowserSignInOptions {
  /** The redirect URI's path: "/" then URL path characters. Default "/callback". */
  path?: string;
  /** The host window, as for start(): brought back to the front after the redirect, and the
   * desktop portal's parent window. */
  windowHandle?: Buffer | null;
  /** Must not be true: the browser's cookies are the user's, not ours to drop. Use start(). */
  ephemeral?: boolean;
}

/**
 * Signs in through the user's default browser (RFC 8252 loopback redirect). Opens a listener
 * on 127.0.0.1 on a port the system picks, then calls `buildUrl(redirectUri)` once, right
 * away, with `redirectUri` = "http://127.0.0.1:<port><path>"; it returns the authorization URL
 * (http: or https:) to open in the browser. When that URL carries `state`, only a redirect
 * with the same `state` counts. The callback gets (null, url) with the redirect URL exactly as
 * the browser sent it, or the same errors as start()'s ("The sign-in session could not start"
 * when no listener or no browser could be had). Supersedes an outstanding sign-in of either
 * kind, and is superseded by either. Throws for bad arguments, and rethrows what `buildUrl`
 * throws; then nothing has changed.
 */
export function startInBrowser(
  buildUrl: (redirectUri: string) => string,
  options: BrowserSignInOptions | null | undefined,
  callback: SignInCallback,
): void;
