#pragma once
// The portal's restore token, kept between runs so a screen share granted once starts
// again without the portal's dialog. One file, readable by its owner only:
// $XDG_STATE_HOME/vellmore-recorder/restore-token (XDG_STATE_HOME defaults to
// ~/.local/state). A token is an opaque string the portal hands out; only the newest one
// is kept.
#include <optional>
#include <string>

#include "platform/platform_error.h"

namespace vellmore {

class RestoreTokenStore {
 public:
  explicit RestoreTokenStore(std::string path) : path_(std::move(path)) {}
  // The store of the user running this process (from XDG_STATE_HOME or HOME).
  static RestoreTokenStore forCurrentUser();

  const std::string& path() const { return path_; }
  // The stored token; none when there is no file, it is empty or unreadable.
  std::optional<std::string> load() const;
  // Replaces the stored token (write to a temporary file, then rename: a crash leaves the
  // old token or the new one). The directory is made 0700, the file 0600.
  std::optional<PlatformError> save(const std::string& token) const;
  // Forgets the token.
  void clear() const;

 private:
  std::string path_;
};

}  // namespace vellmore
