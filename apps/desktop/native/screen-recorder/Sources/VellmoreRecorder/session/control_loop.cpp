#include "session/control_loop.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/diagnostic_log.h"

namespace vellmore {

void LineSplitter::feed(std::string_view bytes, const LineHandler& onLine) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    if (!discarding_) {
      if (pending_.size() + piece.size() > kMaxLineBytes) {
        pending_.clear();
        discarding_ = true;
      } else {
        pending_.append(piece);
      }
    }
    if (lf == std::string_view::npos) return;
    bytes.remove_prefix(lf + 1);
    if (discarding_) {
      discarding_ = false;
      continue;
    }
    std::string_view line = pending_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine(line);
    pending_.clear();
  }
}

void LineSplitter::finish(const LineHandler& onLine) {
  const bool hadLine = !pending_.empty() && !discarding_;
  discarding_ = false;
  if (!hadLine) return;
  const std::string line = std::move(pending_);
  pending_.clear();
  onLine(line);
}

namespace {

// Length of the blank character that starts `text`, or 0.
std::size_t leadingBlankLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 == 0x20 || b0 == 0x09) return 1;
  if (text.size() >= 2 && b0 == 0xC2 && byte(1) == 0xA0) return 2;  // U+00A0
  if (text.size() < 3) return 0;
  const unsigned char b1 = byte(1), b2 = byte(2);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                // U+1680
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xAF)) return 3;  // U+2000-200A, U+202F
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                // U+3000
  return 0;
}

// Length of the blank character that ends `text`, or 0. A multi-byte blank found as a
// suffix always decodes as that character: its first byte is a lead byte, so no earlier
// byte can claim it.
std::size_t trailingBlankLength(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    if (leadingBlankLength(tail) == length) return length;
  }
  return 0;
}

}  // namespace

std::string_view trimBlanks(std::string_view text) {
  while (const std::size_t n = leadingBlankLength(text)) text.remove_prefix(n);
  while (const std::size_t n = trailingBlankLength(text)) text.remove_suffix(n);
  return text;
}

std::optional<Command> parseCommand(std::string_view line) {
  const std::string_view word = trimBlanks(line);
  if (word == "go") return Command::Go;
  if (word == "cancel") return Command::Cancel;
  if (word == "stop") return Command::Stop;
  if (word == "pause") return Command::Pause;
  if (word == "resume") return Command::Resume;
  return std::nullopt;
}

namespace {

void emitTimed(HostChannel& host, Clock& clock, const char* type) {
  Event event;
  event["type"] = type;
  event["t"] = clock.wallMs();
  host.emit(event);
}

}  // namespace

void performCommand(Command command, RecordingControls& controls, HostChannel& host, Clock& clock) {
  switch (command) {
    case Command::Go:
      controls.cancelHoldTimer();
      controls.go();
      return;
    case Command::Cancel:
      logLine("end", "the host's cancel");
      controls.cancelHoldTimer();
      controls.stopClicks();
      controls.cancelHold();
      return;
    case Command::Stop:
      logLine("end", "the host's stop");
      controls.stopClicks();
      controls.finish();
      return;
    case Command::Pause:
      // Click reporting goes off before the timeline pauses.
      controls.disableClicks();
      controls.pause();
      emitTimed(host, clock, "paused");
      return;
    case Command::Resume:
      // ...and comes back only after the timeline runs again.
      controls.resume();
      controls.enableClicks();
      emitTimed(host, clock, "resumed");
      return;
  }
}

void handleEndOfInput(RecordingControls& controls) {
  logLine("end", "the end of the host's input");
  controls.stopClicks();
  // cancelHold ends the process when it finds the hold; finish follows for every other case
  // (and returns at once when an ending is already under way). The hold timer stays armed.
  if (controls.isHolding()) controls.cancelHold();
  controls.finish();
}

void runControlLoop(int fd, RecordingControls& controls, HostChannel& host, Clock& clock) {
  LineSplitter splitter;
  const auto onLine = [&](std::string_view line) {
    if (const auto command = parseCommand(line)) performCommand(*command, controls, host, clock);
  };
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input; a read error ends the input the same way
    splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), onLine);
  }
  splitter.finish(onLine);
  handleEndOfInput(controls);
}

}  // namespace vellmore
