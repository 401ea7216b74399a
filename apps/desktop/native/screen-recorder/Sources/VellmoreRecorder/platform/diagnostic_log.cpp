/*
 * Opens the log file once, then turns each entry into a single escaped line and appends it. An
 * entry is formatted in a local string before the lock is taken, so threads wait for one another
 * only during the file write. The descriptor alone decides whether the log is on: a refusal while
 * opening yields an empty one, and write() then returns at once.
 */
#include "platform/diagnostic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace vellmore {
namespace {

UniqueFd openForAppending(const char* path) {
  if (path == nullptr || path[0] == '\0') return {};
  // O_NONBLOCK: opening a FIFO nobody reads must not hang the recorder.
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
  if (!fd.valid()) return {};
  struct stat status {};
  // Tests the open descriptor rather than the path, so the file checked is the file written.
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  return fd;
}

int64_t wallMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Compared as unsigned, so UTF-8 bytes from 0x80 up pass unchanged; a line feed becomes \x0a.
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
}

}  // namespace

DiagnosticLog::DiagnosticLog(const char* path) : fd_(openForAppending(path)) {}

void DiagnosticLog::write(std::string_view topic, std::string_view text) {
  if (!enabled()) return;
  std::string entry = std::to_string(wallMilliseconds());
  entry += " [";
  entry += std::to_string(::gettid());
  entry += "] ";
  appendEscaped(entry, topic);
  entry += ": ";
  appendEscaped(entry, text);
  entry += '\n';
  const std::lock_guard lock(writeMutex_);
  std::string_view rest = entry;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd_.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    // After a short write the loop goes on with the remaining bytes.
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

DiagnosticLog& processLog() {
  // getenv once, on first use; the magic static makes that thread-safe.
  static DiagnosticLog log(std::getenv(DiagnosticLog::kEnvironmentVariable));  // NOLINT(concurrency-mt-unsafe)
  return log;
}

}  // namespace vellmore
