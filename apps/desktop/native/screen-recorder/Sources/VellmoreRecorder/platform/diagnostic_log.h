#pragma once
// The diagnostic log a developer asks for by naming a file in VELLMORE_RECORDER_LOG: one line per
// thing worth knowing after the fact (what the portal and PipeWire negotiated, the formats and
// encoder settings chosen, each dropped frame and why, why the recording ended). Without the
// variable it is off: a call formats nothing and writes nothing. stderr is never used.
#include <mutex>
#include <sstream>
#include <string_view>

#include "platform/unique_fd.h"

namespace vellmore {

class DiagnosticLog {
 public:
  static constexpr const char* kEnvironmentVariable = "VELLMORE_RECORDER_LOG";

  // Opens `path` for appending, creating it with mode 0600. Never through a symbolic link and
  // only a regular file (a FIFO or device is refused without blocking). A null or empty path,
  // or one that cannot be opened so, gives a log that is off; nothing is reported.
  explicit DiagnosticLog(const char* path);

  bool enabled() const noexcept { return fd_.valid(); }

  // Appends "<wall-clock ms since 1970> [<thread id>] <topic>: <text>" and a line feed, in one
  // write; control characters in `text` are written as \xNN, so an entry is one line. Any
  // thread; lines of different threads never mix. A failed write is ignored.
  void write(std::string_view topic, std::string_view text);

  // write(topic, parts streamed one after the other), formatted only when the log is on.
  template <class... Parts>
  void line(std::string_view topic, const Parts&... parts) {
    if (!enabled()) return;
    std::ostringstream text;
    (text << ... << parts);
    write(topic, text.str());
  }

 private:
  UniqueFd fd_;
  std::mutex writeMutex_;
};

// The process's log, opened from VELLMORE_RECORDER_LOG on first use and kept to the end.
DiagnosticLog& processLog();

// processLog().line(...): logLine("pipewire", "format BGRx ", width, "x", height);
template <class... Parts>
void logLine(std::string_view topic, const Parts&... parts) {
  processLog().line(topic, parts...);
}

}  // namespace vellmore
