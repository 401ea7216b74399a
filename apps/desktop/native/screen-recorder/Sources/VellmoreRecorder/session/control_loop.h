#pragma once
// The standard-input control loop: splits the host's input into lines, trims them, and turns
// the command words into calls on the recording (through RecordingControls, so the loop can
// be driven by a fake in tests).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "frontend/host_channel.h"
#include "platform/clock.h"

namespace vellmore {

// Splits a byte stream into lines. A line ends at LF; the LF and one CR right before it
// are removed. A line longer than kMaxLineBytes is dropped whole (its bytes are discarded
// as they come, up to its LF), so a host that never sends LF cannot grow memory without
// bound; such a line can never be a command word anyway. Pure: no I/O, no threads.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;
  using LineHandler = std::function<void(std::string_view line)>;

  // Takes the next bytes of input; calls `onLine` for each line completed by them, in order.
  void feed(std::string_view bytes, const LineHandler& onLine);
  // End of input: calls `onLine` for a last line that had no LF (a CR at its end stays).
  void finish(const LineHandler& onLine);

 private:
  std::string pending_;
  bool discarding_ = false;  // inside an over-long line, until its LF
};

// `text` without the blanks at both ends: tab and the Unicode space separators (U+0020,
// U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F, U+3000) in UTF-8. Line breaks are kept;
// bytes that are not valid UTF-8 are ordinary content.
std::string_view trimBlanks(std::string_view text);

enum class Command { Go, Cancel, Stop, Pause, Resume };

// The command of one input line (trimmed here), compared exactly and case-sensitively;
// none for anything else, the empty line included.
std::optional<Command> parseCommand(std::string_view line);

// What the loop does to the running recording. The production adapter forwards to the
// Recorder, the click sampler and the hold timer; finish and cancelHold end the process
// there (the first time), so they return only when another ending is already under way.
class RecordingControls {
 public:
  virtual ~RecordingControls() = default;
  // Cancels the hold timer if there is one; it stays stored and never fires.
  virtual void cancelHoldTimer() = 0;
  // Cancels and clears the click sampler's timer; no click is reported after it.
  virtual void stopClicks() = 0;
  // Switches click reporting (the sampler's `enabled`, under its lock).
  virtual void disableClicks() = 0;
  virtual void enableClicks() = 0;
  virtual void go() = 0;
  virtual void cancelHold() = 0;
  virtual void finish() = 0;
  // The recording timeline (setPaused true / false on the Recorder).
  virtual void pause() = 0;
  virtual void resume() = 0;
  // The Recorder's `holding`, read under its lock.
  virtual bool isHolding() = 0;
};

// Carries out one command in the fixed order of its steps; "pause" and "resume" emit
// "paused"/"resumed" with the wall-clock time read after the state change.
void performCommand(Command command, RecordingControls& controls, HostChannel& host, Clock& clock);

// End of input: stop clicks; discard a held recording, else finish the file.
void handleEndOfInput(RecordingControls& controls);

// Reads `fd` until end of input (or a read error, treated the same), acting on each line
// as it completes, then runs the end-of-input steps. Blocks its thread between lines; in the
// program it never returns, because the ending calls exit the process.
void runControlLoop(int fd, RecordingControls& controls, HostChannel& host, Clock& clock);

}  // namespace vellmore
