#pragma once
// The recorder's command line: the walk of the arguments into Options, the side modes that
// the first argument can start, and the text rules for integer and crop values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/host_channel.h"
#include "frontend/options.h"
#include "platform/geometry.h"

namespace vellmore {

// The four side modes a first argument starts. Each writes its one event line and ends
// the process through the host channel; none returns. listing.h has the real ones.
class SideModes {
 public:
  virtual ~SideModes() = default;
  [[noreturn]] virtual void listDisplays() = 0;       // --list
  [[noreturn]] virtual void listWindows() = 0;        // --windows
  [[noreturn]] virtual void checkPermission() = 0;    // --check-permission
  [[noreturn]] virtual void requestPermission() = 0;  // --request-permission
};

// The arguments of main() without the program path, taken as UTF-8 text.
std::vector<std::string> argumentsFromMain(int argc, const char* const* argv);

// Walks `args` (without the program path) into Options. Main thread, once per process.
// - A first argument of --help or -h writes the usage text and ends the process with 0;
//   --list, --windows, --check-permission, --request-permission run that side mode of
//   `modes`, which ends the process. The rest of the line is then not read.
// - Every argument error ends the process through host.fail("bad-arguments", message);
//   the first error found wins.
// Returns only with a complete record whose `output` is not empty.
Options parseArguments(const std::vector<std::string>& args, HostChannel& host, SideModes& modes);

// Integer text: one optional '+' or '-', then one or more ASCII digits, nothing else.
// The value of `text` when it follows that form and fits a signed 64-bit value.
std::optional<int64_t> parseSignedInteger(std::string_view text);
// The same form for the unsigned 32-bit ids; a minus sign passes only for zero ("-0").
std::optional<uint32_t> parseUnsignedId(std::string_view text);

// "x,y,w,h": pieces split at ',' with empty ones dropped; pieces that are not a decimal
// number (optional sign, fraction, exponent; the whole piece, no spaces) are dropped too.
// Hexadecimal forms, infinities and not-a-number are not numbers here, and neither is a
// value that overflows or underflows a double (1e999, 1e-400). Exactly four numbers must remain, with w > 0 and h > 0.
std::optional<Rect> parseCrop(std::string_view text);

}  // namespace vellmore
