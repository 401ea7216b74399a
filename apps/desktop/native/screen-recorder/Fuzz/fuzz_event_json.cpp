// The event writer with arbitrary bytes in a window title and an output path (the input split
// at its first NUL). Either the event is one well-formed line that reads back to the same
// text (no raw LF or other control byte, every '/' escaped), or, exactly when a text is not
// valid UTF-8, nothing at all.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frontend/host_channel.h"
#include "fuzz_check.h"

namespace {

using vellmore::Event;
using vellmore::fuzz::require;

void checkLine(const std::string& line, bool writable, const Event& event) {
  if (!writable) {
    require(line.empty(), "an event with text that is not UTF-8 writes nothing");
    return;
  }
  require(!line.empty(), "an event of valid UTF-8 is written");
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    require(byte >= 0x20, "no raw control byte (LF included) in the line");
    if (line[i] == '/') require(i > 0 && line[i - 1] == '\\', "every '/' is escaped");
  }
  const auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
  require(!parsed.is_discarded(), "the line is JSON");
  require(parsed == event, "the line reads back to the event");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = bytes.find('\0');
  const std::string title(bytes.substr(0, nul));
  const std::string path(nul == std::string_view::npos ? std::string_view() : bytes.substr(nul + 1));

  Event window;
  window["windowId"] = 4194305;
  window["title"] = title;
  window["appName"] = "test";
  window["bundleId"] = path;
  Event windows;
  windows["type"] = "windows";
  windows["windows"] = Event::array({window});
  checkLine(vellmore::serializeEvent(windows), vellmore::fuzz::isValidUtf8(title) && vellmore::fuzz::isValidUtf8(path),
            windows);

  Event stopped;
  stopped["type"] = "stopped";
  stopped["t"] = int64_t{1700000000000};
  stopped["durationMs"] = 1234;
  stopped["path"] = path;
  checkLine(vellmore::serializeEvent(stopped), vellmore::fuzz::isValidUtf8(path), stopped);
  return 0;
}
