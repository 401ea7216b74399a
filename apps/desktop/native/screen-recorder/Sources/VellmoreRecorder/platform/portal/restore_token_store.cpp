/*
 * Keeps a token in a small file, reaching it through a checked folder descriptor instead of by
 * path. load, save and clear each split the stored path into folder and name, pass the folder to
 * openFolder, and work relative to the descriptor it returns, so the folder that was checked is
 * the one used. Only save creates anything. It reports failures from errno, so an error must be
 * built before the next call can change errno; load and clear fail silently.
 */
#include "platform/portal/restore_token_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <variant>

#include "platform/errno_text.h"
#include "platform/unique_fd.h"

namespace vellmore {
namespace {

constexpr const char* kErrorDomain = "RestoreTokenStore";
constexpr const char* kFolderName = "vellmore-recorder";
// Portal tokens are UUID-like; anything far longer is not one of ours.
constexpr size_t kMaxTokenBytes = 4096;

// A HOME that is unset, empty or relative falls through to the user database; the result is empty
// when that has no entry either.
std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 4096> strings{};
  if (::getpwuid_r(::getuid(), &entry, strings.data(), strings.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

// Makes every missing directory of `path` (absolute), the new ones 0700.
bool makeDirectories(const std::string& path) {
  // The search starts at 1 to pass over the root slash. For /a/b it makes /a, then finds no
  // further slash, makes /a/b and returns.
  for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    // EEXIST also comes back for a plain file of that name; the mkdir below it then fails.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// The default code is errno as it stands at the call; a failure that no system call reported needs
// its own code.
PlatformError storeError(const std::string& text, int code = errno) {
  return PlatformError{kErrorDomain, code, text};
}
PlatformError systemError(const std::string& what, const std::string& path) {
  return storeError("cannot " + what + " " + path + ": " + errnoText(errno));
}

struct Location {
  std::string folder, name;
};
// Splits at the last slash: /a/b/token gives /a/b and token. A bare name, a file directly under
// the root or a trailing slash gives nothing, so neither part is ever empty.
std::optional<Location> split(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) return std::nullopt;
  return Location{path.substr(0, slash), path.substr(slash + 1)};
}

// The folder, opened without following a link, once it is a directory of this user with
// mode 0700. With `create`, a missing folder (and its parents) is made first.
std::variant<UniqueFd, PlatformError> openFolder(const std::string& folder, bool create) {
  bool created = false;
  if (create) {
    const auto parent = folder.rfind('/');
    if (parent != std::string::npos && parent > 0 && !makeDirectories(folder.substr(0, parent)))
      return systemError("create", folder.substr(0, parent));
    // Remembers that this call made the folder, because the mode of one that already existed is
    // checked below but never changed.
    if (::mkdir(folder.c_str(), 0700) == 0)
      created = true;
    else if (errno != EEXIST)
      return systemError("create", folder);
  }
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // O_NOFOLLOW and O_DIRECTORY turn a link or a plain file into one of these two codes, so both
    // get the same message.
    if (errno == ELOOP || errno == ENOTDIR)
      return storeError("the restore token's folder " + folder + " is not a directory (a symbolic link is not followed)",
                        ENOTDIR);
    return systemError("open", folder);
  }
  // A folder made just now is ours: the umask may have narrowed it, never widened it.
  if (created) (void)::fchmod(fd.get(), 0700);
  // Inspects the open descriptor, not the path, so the folder cannot be swapped between the check
  // and its use.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return systemError("inspect", folder);
  if (st.st_uid != ::geteuid())
    return storeError("the restore token's folder " + folder + " belongs to another user", EPERM);
  // The match is exact: 0750 is refused, and so is 0500.
  if ((st.st_mode & 0777) != 0700)
    return storeError("the restore token's folder " + folder + " is open to others (its mode must be 0700)", EPERM);
  return fd;
}

std::string temporaryName(const std::string& name) {
  // One generator per thread, so concurrent saves need no lock here; the process id and 32 random
  // bits keep names apart.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(random() & 0xFFFFFFFFu) + ".new";
}

}  // namespace

bool isPlausibleRestoreToken(const std::string& token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  // Bytes above 0x7F fail whether char is signed (negative, below 0x21) or not. Spaces and
  // newlines fail too, so a newline can end the token in its file.
  for (const char c : token)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

const char* RestoreTokenStore::fileName(GrantKind kind) {
  return kind == GrantKind::Window ? "window-restore-token" : "restore-token";
}

RestoreTokenStore RestoreTokenStore::forCurrentUser(GrantKind kind) {
  std::string stateHome;
  // A relative XDG_STATE_HOME is ignored, as XDG directories must be absolute.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') stateHome = state;
  else stateHome = homeDirectory() + "/.local/state";
  return RestoreTokenStore(stateHome + "/" + kFolderName + "/" + fileName(kind));
}

RestoreTokenStore RestoreTokenStore::forKind(GrantKind kind) const {
  const auto location = split(path_);
  return RestoreTokenStore((location ? location->folder : std::string(".")) + "/" + fileName(kind));
}

std::optional<std::string> RestoreTokenStore::load() const {
  const auto location = split(path_);
  if (!location) return std::nullopt;
  auto folder = openFolder(location->folder, false);
  if (!std::holds_alternative<UniqueFd>(folder)) return std::nullopt;
  // O_NONBLOCK keeps a FIFO under this name from blocking the open; the regular-file check then
  // rejects it.
  const UniqueFd fd(::openat(std::get<UniqueFd>(folder).get(), location->name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  // Two bytes over the limit leave room for a line ending after a token of 4096 bytes, and make a
  // longer one show as too long instead of being cut to a valid length.
  std::string text(kMaxTokenBytes + 2, '\0');
  size_t length = 0;
  while (length < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + length, text.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  text.resize(length);
  // One line; trailing blanks of a hand-edited file are not part of the token.
  if (const auto newline = text.find('\n'); newline != std::string::npos) text.resize(newline);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  if (!isPlausibleRestoreToken(text)) return std::nullopt;
  return text;
}

std::optional<PlatformError> RestoreTokenStore::save(const std::string& token) const {
  const auto location = split(path_);
  if (!location) return storeError("no place to keep the restore token", EINVAL);
  // Checked before openFolder, so a refused token does not create the folder.
  if (!isPlausibleRestoreToken(token)) return storeError("the portal's restore token is not printable text", EINVAL);
  auto opened = openFolder(location->folder, true);
  if (auto* error = std::get_if<PlatformError>(&opened)) return *error;
  // Borrowed from `opened`, which must stay alive until the last use below.
  const int folder = std::get<UniqueFd>(opened).get();
  std::string temporary;
  UniqueFd fd;
  // Only a name collision is worth another try; any other error ends the loop at once.
  for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
    temporary = temporaryName(location->name);
    fd.reset(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) return systemError("write", location->folder + "/" + temporary);
  const std::string text = token + "\n";
  // The mode is set again because the umask may have narrowed it, a short write counts as failure,
  // and the data is synced before the rename makes it the current token.
  const bool written = ::fchmod(fd.get(), 0600) == 0 &&
                       ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd.get()) == 0;
  // Closing the file may change errno, so it is kept for the message.
  const int savedErrno = errno;
  fd.reset();
  if (!written) {
    errno = savedErrno;
    auto error = systemError("write", location->folder + "/" + temporary);
    ::unlinkat(folder, temporary.c_str(), 0);
    return error;
  }
  // rename replaces whatever has the name, a link included, and never writes through it.
  if (::renameat(folder, temporary.c_str(), folder, location->name.c_str()) != 0) {
    // Built before unlinkat, which could overwrite errno.
    auto error = systemError("replace", path_);
    ::unlinkat(folder, temporary.c_str(), 0);
    return error;
  }
  (void)::fsync(folder);
  return std::nullopt;
}

void RestoreTokenStore::clear() const {
  const auto location = split(path_);
  if (!location) return;
  // A folder that fails the checks is left alone, and its token stays.
  auto folder = openFolder(location->folder, false);
  if (auto* fd = std::get_if<UniqueFd>(&folder)) ::unlinkat(fd->get(), location->name.c_str(), 0);
}

}  // namespace vellmore
