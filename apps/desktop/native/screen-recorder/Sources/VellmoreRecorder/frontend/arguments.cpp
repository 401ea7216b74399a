/*
 * Turns the argument list into an Options record in one forward pass: a cursor hands out each
 * argument, and an option that needs a value takes the next one from the same cursor. The two
 * integer parsers share one routine for sign and digits and then apply their own range, while crop
 * text has its own decimal parser. The parsers report bad text as an empty optional; the walk
 * turns that into host.fail, which ends the process, so code after a failed check can rely on the
 * value. Side modes are tried before the walk and only in first position.
 */
#include "frontend/arguments.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "frontend/usage.h"

namespace vellmore {
namespace {

constexpr const char* kBadArguments = "bad-arguments";

// Sign and magnitude of integer text, before any range is applied.
struct IntegerText {
  // Also true for "-0", so a range check has to look at the magnitude as well.
  bool negative = false;
  uint64_t magnitude = 0;
};

// Keeps the sign apart from the digits because the lowest signed 64-bit value has a magnitude that
// does not fit the signed type. Gives nullopt for malformed text and for magnitudes beyond 64
// bits.
std::optional<IntegerText> parseIntegerText(std::string_view text) {
  IntegerText out;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    out.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Tested after the sign is removed, so a lone "+" or "-" is refused like empty text.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. At
    // 1844674407370955161, a next digit of 5 still fits (18446744073709551615), while 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (out.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    out.magnitude = out.magnitude * 10 + digit;
  }
  return out;
}

bool isDecimalNumberCharacter(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// One crop piece as a decimal double, the whole piece consumed.
std::optional<double> parseDecimalDouble(std::string_view piece) {
  // Restricting the characters keeps "inf", "nan" and "0x.." out, which from_chars
  // would otherwise read (the first two) or read in part.
  for (char c : piece)
    if (!isDecimalNumberCharacter(c)) return std::nullopt;
  // from_chars takes no leading '+'; allow exactly one, not followed by another sign.
  if (!piece.empty() && piece.front() == '+') {
    piece.remove_prefix(1);
    // from_chars accepts a minus sign itself, so without this test "+-5" would be read as -5.
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) return std::nullopt;
  }
  if (piece.empty()) return std::nullopt;
  double value = 0;
  const char* end = piece.data() + piece.size();
  const auto [ptr, ec] = std::from_chars(piece.data(), end, value, std::chars_format::general);
  // The pointer test refuses a number with text left over: "1.5.2" stops at the second dot and
  // "1e" before the "e".
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// The value that follows an option, or nullopt at the end of the list.
class ArgumentCursor {
 public:
  // Keeps a reference, so the vector must outlive the cursor and stay unchanged.
  explicit ArgumentCursor(const std::vector<std::string>& args) : args_(args) {}
  bool atEnd() const { return next_ >= args_.size(); }
  // Has no bounds check; call it only when atEnd() is false.
  const std::string& take() { return args_[next_++]; }
  // Takes the next argument whatever it looks like: in "--output --hold" the path becomes "--hold"
  // and no hold is set.
  std::optional<std::string> takeValue() {
    if (atEnd()) return std::nullopt;
    return take();
  }

 private:
  const std::vector<std::string>& args_;
  size_t next_ = 0;
};

// Runs a side mode named by the first argument; returns when `first` names none.
void dispatchFirstArgument(const std::string& first, HostChannel& host, SideModes& modes) {
  if (first == "--help" || first == "-h") {
    host.writeText(usageText());
    host.endProcess(0);
  }
  // No else is needed between these tests, because a matching mode ends the process.
  if (first == "--list") modes.listDisplays();
  if (first == "--windows") modes.listWindows();
  if (first == "--check-permission") modes.checkPermission();
  if (first == "--request-permission") modes.requestPermission();
}

}  // namespace

std::vector<std::string> argumentsFromMain(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::optional<int64_t> parseSignedInteger(std::string_view text) {
  const auto parsed = parseIntegerText(text);
  if (!parsed) return std::nullopt;
  constexpr auto kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!parsed->negative) {
    if (parsed->magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(parsed->magnitude);
  }
  if (parsed->magnitude > kMaxPositive + 1) return std::nullopt;
  // Handled separately because negating 9223372036854775808 as a signed value would overflow.
  // Smaller magnitudes can be cast and negated.
  if (parsed->magnitude == kMaxPositive + 1) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(parsed->magnitude);
}

std::optional<uint32_t> parseUnsignedId(std::string_view text) {
  const auto parsed = parseIntegerText(text);
  if (!parsed) return std::nullopt;
  if (parsed->negative && parsed->magnitude != 0) return std::nullopt;
  if (parsed->magnitude > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(parsed->magnitude);
}

std::optional<Rect> parseCrop(std::string_view text) {
  std::vector<double> numbers;
  // Each turn handles the text before the next comma; without a comma, substr takes the whole
  // rest, so the last piece is read before the loop ends. "10,,20,abc,300,200" thus leaves 10, 20,
  // 300, 200 and is accepted.
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    if (!piece.empty())
      if (const auto value = parseDecimalDouble(piece)) numbers.push_back(*value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (numbers.size() != 4) return std::nullopt;
  const Rect crop{numbers[0], numbers[1], numbers[2], numbers[3]};
  // Only the size is limited; x and y may be negative.
  if (!(crop.width > 0) || !(crop.height > 0)) return std::nullopt;
  return crop;
}

Options parseArguments(const std::vector<std::string>& args, HostChannel& host, SideModes& modes) {
  // front() on an empty vector is undefined, hence the guard. An empty list then fails below for
  // its missing output.
  if (!args.empty()) dispatchFirstArgument(args.front(), host, modes);

  Options options;
  ArgumentCursor cursor(args);
  // Each value option: its value or its message through fail().
  const auto valueOr = [&](const char* message) -> std::string {
    // fail does not return, so the value is dereferenced only when present.
    auto value = cursor.takeValue();
    if (!value) host.fail(kBadArguments, message);
    return std::move(*value);
  };
  // One message serves both a missing value and one that is not a valid id.
  const auto idOr = [&](const char* message) -> uint32_t {
    const auto id = parseUnsignedId(valueOr(message));
    if (!id) host.fail(kBadArguments, message);
    return *id;
  };
  const auto positiveOr = [&](const char* message) -> int64_t {
    const auto number = parseSignedInteger(valueOr(message));
    if (!number || *number <= 0) host.fail(kBadArguments, message);
    return *number;
  };

  // Every option assigns its field afresh, so when one is repeated the last value wins, though an
  // invalid earlier one has already ended the process.
  while (!cursor.atEnd()) {
    const std::string& argument = cursor.take();
    if (argument == "--output") {
      options.output = valueOr("--output needs a path");
    } else if (argument == "--display") {
      options.displayId = idOr("--display needs a numeric display id");
    } else if (argument == "--window") {
      options.windowId = idOr("--window needs a numeric window id");
    } else if (argument == "--fps") {
      // Values above 120 are lowered rather than refused: 240 becomes 120, while 0 is an error.
      options.fps = std::min<int64_t>(positiveOr("--fps needs a positive number"), 120);
    } else if (argument == "--max-height") {
      options.maxHeight = positiveOr("--max-height needs a positive number");
    } else if (argument == "--include-window") {
      options.includeWindowId = idOr("--include-window needs a numeric window id");
    } else if (argument == "--crop") {
      const auto crop = parseCrop(valueOr("--crop needs x,y,w,h"));
      if (!crop) host.fail(kBadArguments, "--crop needs four numbers: x,y,w,h");
      options.crop = *crop;
    } else if (argument == "--system-audio") {
      options.systemAudio = true;
    } else if (argument == "--show-cursor") {
      options.showsCursor = true;
    } else if (argument == "--hold") {
      options.hold = true;
    } else if (argument == "--window-frames") {
      options.windowFrames = true;
    } else {
      host.fail(kBadArguments, "unknown option: " + argument);
    }
  }
  // Checked after the walk, so an error in any option is reported before a missing output. An
  // empty value given to --output fails here too.
  if (options.output.empty()) host.fail(kBadArguments, "--output is required");
  return options;
}

}  // namespace vellmore
