/** How a sign-in ended without a callback URL. */
export interface SignInError extends Error {
  /** "cancelled": dismissed by the user, cancel(), or superseded by a newer start(). */
  code: 'cancelled' | 'failed';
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
