#include "platform/portal/restore_token_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vellmore {
namespace {

constexpr const char* kErrorDomain = "RestoreTokenStore";
// Portal tokens are UUID-like; anything far longer is not one of ours.
constexpr size_t kMaxTokenBytes = 4096;

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return {};
}

// Makes every missing directory of `path` (absolute), the new ones 0700.
bool makeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

PlatformError storeError(const std::string& what, const std::string& path) {
  return PlatformError{kErrorDomain, errno, "cannot " + what + " " + path + ": " + std::strerror(errno)};
}

}  // namespace

RestoreTokenStore RestoreTokenStore::forCurrentUser() {
  std::string stateHome;
  // A relative XDG_STATE_HOME is ignored, as XDG directories must be absolute.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') stateHome = state;
  else stateHome = homeDirectory() + "/.local/state";
  return RestoreTokenStore(stateHome + "/vellmore-recorder/restore-token");
}

std::optional<std::string> RestoreTokenStore::load() const {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::nullopt;
  std::string token;
  std::getline(in, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.empty() || token.size() > kMaxTokenBytes) return std::nullopt;
  return token;
}

std::optional<PlatformError> RestoreTokenStore::save(const std::string& token) const {
  const auto slash = path_.rfind('/');
  if (slash == std::string::npos || slash == 0) return PlatformError{kErrorDomain, EINVAL, "no place to keep the restore token"};
  const std::string directory = path_.substr(0, slash);
  if (!makeDirectories(directory)) return storeError("create", directory);
  const std::string temporary = path_ + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return storeError("write", temporary);
  const std::string text = token + "\n";
  const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  const int savedErrno = errno;
  ::close(fd);
  if (!written) {
    errno = savedErrno;
    auto error = storeError("write", temporary);
    ::unlink(temporary.c_str());
    return error;
  }
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    auto error = storeError("replace", path_);
    ::unlink(temporary.c_str());
    return error;
  }
  return std::nullopt;
}

void RestoreTokenStore::clear() const { ::unlink(path_.c_str()); }

}  // namespace vellmore
