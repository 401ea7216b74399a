#include "frontend/host_channel.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/diagnostic_log.h"

namespace vellmore {

std::string serializeEvent(const Event& event) {
  std::string text;
  try {
    // Strict: invalid UTF-8 throws, and then nothing is written for the event.
    text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  // A '/' can only occur inside a string in this text, so escaping every one is exact.
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

HostChannel::HostChannel(LineSink sink, Terminator terminator)
    : sink_(std::move(sink)), terminator_(std::move(terminator)) {}

void HostChannel::emit(const Event& event) {
  std::string line = serializeEvent(event);
  if (line.empty()) return;
  // The diagnostic log tells the run's story by its milestones and endings, not its clicks.
  if (DiagnosticLog& log = processLog(); log.enabled()) {
    const auto type = event.find("type");
    if (type == event.end() || (*type != "click" && *type != "window-frame")) log.write("host", line);
  }
  line += '\n';
  std::lock_guard lock(mutex_);
  sink_(line);
}

void HostChannel::writeText(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::lock_guard lock(mutex_);
  sink_(line);
}

void HostChannel::fail(const std::string& code, const std::string& message) {
  Event event;
  event["type"] = "error";
  event["code"] = code;
  event["message"] = message;
  emit(event);
  endProcess(1);
}

void HostChannel::endProcess(int status) {
  logLine("end", "exit status ", status);
  {
    // Taking the lock waits for a line another thread is writing, so the host reads it.
    std::lock_guard lock(mutex_);
    terminator_(status);
  }
  std::abort();  // a terminator must not return
}

HostChannel& HostChannel::standard() {
  static HostChannel channel(
      [](std::string_view line) {
        // fwrite+fflush: a failed write to a closed pipe raises SIGPIPE, whose default
        // action ends the process, as the protocol wants.
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      },
      [](int status) {
        std::fflush(stdout);
        // _exit: other threads are still running and nothing is torn down first.
        ::_exit(status);
      });
  return channel;
}

}  // namespace vellmore
