/** How a sign-in ended without a callback URL. */
export interface SignInError extends Error {
  /** "cancelled": dismissed by the user, cancel(), or superseded by a newer start(). */
  code: 'cancelled' | 'failed';
  /**
   * With "failed", where the cause is known: what went wrong, in words ("there is no display to
   * show the sign-in sheet on", "127.0.0.1 did not answer", "it led to a file: URL, which the
   * sheet does not open"). The message stays as it is; absent when the cause is unknown.
   */
  reason?: string;
}

/** Called exactly once per start() that did not throw, always asynchronously. */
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
