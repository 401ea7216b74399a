#pragma once
// The portal's restore tokens, kept between runs so a screen share granted once starts
// again without the portal's dialog. One folder, $XDG_STATE_HOME/vellmore-recorder
// (XDG_STATE_HOME defaults to ~/.local/state), with one file per kind of grant: a monitor
// (restore-token) and a window (window-restore-token), so recording one kind never loses
// the other's grant. A token is an opaque string the portal hands out; only the newest one
// of each kind is kept.
//
// Nothing is followed through a symbolic link: the folder must be a real directory owned by
// this user with mode 0700, and the token a regular file in it. Otherwise no token is read
// and none is stored (the recording still runs; the portal asks again next time).
#include <optional>
#include <string>

#include "platform/platform_error.h"

namespace vellmore {

enum class GrantKind { Monitor, Window };

class RestoreTokenStore {
 public:
  // The store of one token file; `path` is the folder and the file's name.
  explicit RestoreTokenStore(std::string path) : path_(std::move(path)) {}
  // The store of the user running this process (from XDG_STATE_HOME or HOME).
  static RestoreTokenStore forCurrentUser(GrantKind kind = GrantKind::Monitor);
  // The same folder's file for the other kind of grant.
  RestoreTokenStore forKind(GrantKind kind) const;
  static const char* fileName(GrantKind kind);

  const std::string& path() const { return path_; }
  // The stored token; none when there is no file, it is empty, unreadable, too long, holds
  // anything but printable ASCII, or the folder or file is not safe to read (see above).
  std::optional<std::string> load() const;
  // Replaces the stored token atomically: a temporary file in the same folder, then a
  // rename over the old one (a crash leaves the old token or the new one). The folder is
  // made 0700 when missing, the file 0600. An error, and nothing written, when the folder
  // is not safe or the token is not printable ASCII.
  std::optional<PlatformError> save(const std::string& token) const;
  // Forgets the token (a link in its place is removed, never its target).
  void clear() const;

 private:
  std::string path_;
};

// Whether `token` could be a portal's restore token: 1 to 4096 printable ASCII bytes.
bool isPlausibleRestoreToken(const std::string& token);

}  // namespace vellmore
