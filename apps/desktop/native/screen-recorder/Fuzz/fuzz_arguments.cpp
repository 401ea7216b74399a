// The argument walk. The input, split at NUL bytes, is the argument list (without the program
// path). Every walk ends in exactly one way: a complete record and no output; the usage text
// and status 0; the side mode its first argument names; or one "bad-arguments" line and
// status 1 (no line only when the message cannot be written as UTF-8).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "frontend/arguments.h"
#include "fuzz_check.h"

namespace {

using vellmore::fuzz::require;

// Thrown by the host's end callback, so a call that would end the process unwinds to the entry
// point with its status and the fuzzer can go on to the next input.
struct ProcessEnded {
  int status;
};
// The word views a string literal, so it stays readable after the throwing call has unwound.
struct SideModeRan {
  std::string_view word;
};

class ThrowingSideModes final : public vellmore::SideModes {
 public:
  [[noreturn]] void listDisplays() override { throw SideModeRan{"--list"}; }
  [[noreturn]] void listWindows() override { throw SideModeRan{"--windows"}; }
  [[noreturn]] void checkPermission() override { throw SideModeRan{"--check-permission"}; }
  [[noreturn]] void requestPermission() override { throw SideModeRan{"--request-permission"}; }
};

// N NUL bytes give N + 1 arguments: "a\0\0b" becomes "a", "", "b", and a trailing NUL adds an
// empty last argument. Empty input gives no arguments rather than one empty one.
std::vector<std::string> splitAtNul(std::string_view bytes) {
  std::vector<std::string> args;
  if (bytes.empty()) return args;
  for (;;) {
    const std::size_t nul = bytes.find('\0');
    args.emplace_back(bytes.substr(0, nul));
    // This must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be cut
    // off and the loop would never end.
    if (nul == std::string_view::npos) return args;
    bytes.remove_prefix(nul + 1);
  }
}

bool anyInvalidUtf8(const std::vector<std::string>& args) {
  for (const auto& arg : args)
    if (!vellmore::fuzz::isValidUtf8(arg)) return true;
  return false;
}

void checkReturnedOptions(const vellmore::Options& options, const std::vector<std::string>& lines,
                          const std::string& first) {
  require(lines.empty(), "a walk that returns writes nothing");
  require(!options.output.empty(), "a returned record has an output path");
  require(options.fps >= 1 && options.fps <= 120, "fps stays within 1..120");
  require(options.maxHeight > 0, "maxHeight is positive");
  require(options.excludeOwningApp && options.holdTimeoutSec == 120, "fixed fields keep their values");
  if (options.crop) {
    const auto& crop = *options.crop;
    require(std::isfinite(crop.x) && std::isfinite(crop.y) && std::isfinite(crop.width) && std::isfinite(crop.height),
            "crop values are finite");
    require(crop.width > 0 && crop.height > 0, "crop size is positive");
  }
  // Each of these words in first place has to leave the walk by an exception, so getting here with
  // one means it was passed over.
  require(first != "--help" && first != "-h" && first != "--list" && first != "--windows" &&
              first != "--check-permission" && first != "--request-permission",
          "a side-mode word in first place never returns");
}

void checkEnding(int status, const std::vector<std::string>& lines, const std::vector<std::string>& args) {
  const std::string first = args.empty() ? "" : args.front();
  if (status == 0) {
    require(first == "--help" || first == "-h", "status 0 only for the usage text");
    // Searching backwards from position 0 can match only there, which makes this a prefix test.
    require(lines.size() == 1 && lines[0].rfind("vellmore-recorder --output", 0) == 0, "the usage text is written");
    return;
  }
  require(status == 1, "an argument error ends with status 1");
  if (lines.empty()) {
    require(anyInvalidUtf8(args), "only a message that is not UTF-8 is left unwritten");
    return;
  }
  require(lines.size() == 1, "one line before the end");
  const std::string& line = lines[0];
  // The first LF found must also be the last byte, which rules out a second one anywhere in the
  // line.
  require(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1, "one LF, at the end");
  // With exceptions turned off, malformed text comes back as a discarded value, so it is reported
  // by the check below instead of escaping as a parse error.
  const auto event = nlohmann::json::parse(line, nullptr, false);
  require(!event.is_discarded() && event.is_object(), "the line is a JSON object");
  // A missing key reads as the empty default and so fails the comparison; the object check has to
  // come first because value() throws on other JSON types.
  require(event.value("type", "") == "error" && event.value("code", "") == "bad-arguments", "a bad-arguments error");
  require(!event.value("message", "").empty(), "the error has a message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> args = splitAtNul(bytes);
  // Declared outside the try block, so lines written before a throw are still there for the
  // handlers to check.
  std::vector<std::string> lines;
  vellmore::HostChannel host([&](std::string_view line) { lines.emplace_back(line); },
                             [](int status) { throw ProcessEnded{status}; });
  ThrowingSideModes modes;
  try {
    const vellmore::Options options = vellmore::parseArguments(args, host, modes);
    checkReturnedOptions(options, lines, args.empty() ? "" : args.front());
  } catch (const ProcessEnded& ended) {
    checkEnding(ended.status, lines, args);
  } catch (const SideModeRan& ran) {
    require(lines.empty(), "a side mode starts with nothing written");
    require(!args.empty() && args.front() == ran.word, "only the first argument starts a side mode");
  }
  return 0;
}
