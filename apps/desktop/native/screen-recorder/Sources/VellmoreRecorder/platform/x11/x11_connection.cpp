/*
 * Opens a connection to an X server, finds the screen the display name asked for and learns which
 * extensions are recent enough to use; the constructor throws when the display or screen cannot be
 * had. After that, failures come back as empty values. Once a give-up descriptor is set, waits go
 * through awaitReply(), which may set abandoned_; nothing clears it, so later waits end at once
 * and error() words the reason.
 */
#include "platform/x11/x11_connection.h"

#include <poll.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/xcbext.h>
#include <xcb/xproto.h>

#include <cerrno>
#include <cstdlib>

namespace vellmore::x11 {
namespace {

std::string quotedDisplay(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

X11Connection::X11Connection(const std::string& displayName) {
  if (displayName.empty()) {
    const char* fromEnvironment = std::getenv("DISPLAY");
    if (!fromEnvironment || !*fromEnvironment)
      throw PlatformException({kX11ErrorDomain, XCB_CONN_CLOSED_PARSE_ERR, "no display: DISPLAY is not set"});
    displayName_ = fromEnvironment;
  } else {
    displayName_ = displayName;
  }
  int screenNumber = 0;
  connection_.reset(xcb_connect(displayName_.c_str(), &screenNumber));
  // xcb_connect() reports failure through this code, not a null pointer. The handle already owns
  // the connection, so throwing here still disconnects it.
  if (const int failure = xcb_connection_has_error(connection_.get()))
    throw PlatformException({kX11ErrorDomain, failure, "cannot open display " + quotedDisplay(displayName_)});

  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_.get()));
  // The setup lists screens in order and has no index access: ":0.1" gives screenNumber 1, so one
  // step is taken. Running out leaves rem at 0, which the next check catches.
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0 || !it.data)
    throw PlatformException({kX11ErrorDomain, 0, "no screen " + std::to_string(screenNumber) + " on display " +
                                                     quotedDisplay(displayName_)});
  screen_ = it.data;
  screenNumber_ = screenNumber;

  // Version queries first: a server may refuse newer requests before the client has
  // announced the version it speaks. Both are sent before either reply is awaited.
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection_.get(), &xcb_randr_id);
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(connection_.get(), &xcb_res_id);
  // The extension data belongs to the connection and must not be freed. Presence is tested first
  // because XCB shuts the connection down when a request of a missing extension is sent.
  const bool randrPresent = randr && randr->present;
  const bool resPresent = res && res->present;
  xcb_randr_query_version_cookie_t randrCookie{};
  xcb_res_query_version_cookie_t resCookie{};
  if (randrPresent) randrCookie = xcb_randr_query_version(connection_.get(), 1, 6);
  if (resPresent) resCookie = xcb_res_query_version(connection_.get(), 1, 2);
  if (randrPresent) {
    auto version = reply(xcb_randr_query_version_reply, randrCookie);
    // Version 1.4 gives false, 1.5 and 2.0 give true.
    randrMonitors_ = version && (version->major_version > 1 || version->minor_version >= 5);
  }
  if (resPresent) {
    auto version = reply(xcb_res_query_version_reply, resCookie);
    xres_ = version && (version->server_major > 1 || version->server_minor >= 2);
  }
}

xcb_atom_t X11Connection::atom(std::string_view name) {
  std::lock_guard lock(atomMutex_);
  const std::string key(name);
  if (auto found = atoms_.find(key); found != atoms_.end()) return found->second;
  auto interned = reply(xcb_intern_atom_reply,
                        xcb_intern_atom(connection_.get(), 0, static_cast<uint16_t>(key.size()), key.data()));
  // A failure is not cached, so a later call asks again.
  if (!interned) return XCB_ATOM_NONE;
  atoms_.emplace(key, interned->atom);
  return interned->atom;
}

bool X11Connection::awaitReply(unsigned int sequence, void** reply, xcb_generic_error_t** error) {
  xcb_connection_t* c = connection_.get();
  // Polling does not send buffered requests; without the flush the server might never see the one
  // awaited here.
  xcb_flush(c);
  for (;;) {
    if (abandoned_.load()) return false;
    // Reads what the socket holds without blocking; 1 once the reply or error is there,
    // or the connection broke (reply and error then empty).
    if (xcb_poll_for_reply(c, sequence, reply, error)) return true;
    // Reached only after XCB's own queue was checked, since a reply already read from the socket
    // would no longer make it readable. There is no timeout.
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {giveUpFd_, POLLIN, 0}};
    // An interrupted poll leaves revents at 0 and loops; other failures are treated like a
    // readable giveUpFd_.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) fds[1].revents = POLLERR;
    if (fds[1].revents != 0) {
      // Lets XCB free the reply should it still arrive.
      xcb_discard_reply(c, sequence);
      abandoned_.store(true);
      return false;
    }
  }
}

std::optional<XError> X11Connection::check(xcb_void_cookie_t cookie) {
  if (giveUpFd_ >= 0) {
    // A request with a reply after it: once that reply is in, the checked request's error
    // (if any) is in too, and polling for it gives it without a wait.
    if (!reply(xcb_get_input_focus_reply, xcb_get_input_focus(connection_.get()))) return std::nullopt;
    void* none = nullptr;
    xcb_generic_error_t* raw = nullptr;
    xcb_poll_for_reply(connection_.get(), cookie.sequence, &none, &raw);
    std::free(none);
    XcbError error(raw);
    if (!error) return std::nullopt;
    return XError{error->error_code, error->major_code, error->minor_code, error->resource_id};
  }
  XcbError error(xcb_request_check(connection_.get(), cookie));
  if (!error) return std::nullopt;
  return XError{error->error_code, error->major_code, error->minor_code, error->resource_id};
}

PlatformError X11Connection::error(const std::string& what) const {
  // A broken connection is tested first because its XCB code says more than the plain 0 of the
  // other cases.
  if (const int failure = xcb_connection_has_error(connection_.get()))
    return {kX11ErrorDomain, failure, "lost the connection to display " + quotedDisplay(displayName_)};
  if (abandoned_.load())
    return {kX11ErrorDomain, 0, "display " + quotedDisplay(displayName_) + " stopped answering"};
  return {kX11ErrorDomain, 0, what + " on display " + quotedDisplay(displayName_)};
}

}  // namespace vellmore::x11
