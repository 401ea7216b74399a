#pragma once
// The host protocol's output channel: one JSON event per line on standard output, written
// and flushed under one lock (the serial stdout queue), and the process endings.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vellmore {

// One host event: a JSON object whose keys keep the order in which they were added.
using Event = nlohmann::ordered_json;

// The compact JSON line of an event (no LF): solidus escaped, non-ASCII as raw UTF-8,
// control characters escaped. Empty when the event cannot be written (invalid UTF-8).
std::string serializeEvent(const Event& event);

class HostChannel {
 public:
  // Receives each complete line, LF included; must write and flush it before returning.
  using LineSink = std::function<void(std::string_view line)>;
  // Ends the process with `status`; must not return (tests throw instead).
  using Terminator = std::function<void(int status)>;

  HostChannel(LineSink sink, Terminator terminator);

  // Serialises `event`, writes it with one LF and flushes, then returns. Lines never
  // interleave; an event that cannot be serialised writes nothing. Any thread.
  void emit(const Event& event);
  // Emits {"type":"error","code":code,"message":message}, then ends the process with 1.
  [[noreturn]] void fail(const std::string& code, const std::string& message);
  // Ends the process with `status` after the closing line has been emitted.
  [[noreturn]] void endProcess(int status);
  // Writes raw text followed by LF, not as an event (the usage text).
  void writeText(std::string_view text);

  // Standard output and _exit: the program's channel.
  static HostChannel& standard();

 private:
  std::mutex mutex_;  // the stdout queue
  LineSink sink_;
  Terminator terminator_;
};

}  // namespace vellmore
