/*
 * Checks how a list of command-line words becomes an Options value, a side mode, or a process exit
 * with one error line. The parse helper runs parseArguments against a captured host and recording
 * side modes, and turns whichever way it ends into an Outcome. Ending the process and running a
 * side mode are both modelled as exceptions, because neither may return to the parser. The tables
 * then compare outcomes for errors, accepted values and side modes, while the usage tests check
 * the help text itself, both as written and by column.
 */
#include "frontend/arguments.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frontend/usage.h"
#include "support/captured_host.h"

namespace vellmore {
namespace {

using testing::CapturedHost;
using testing::ProcessEnded;

// Thrown by the recording side modes to carry their name out through parseArguments to the test.
struct SideModeRan {
  std::string mode;
};

// Side modes that only say which one ran.
class RecordingSideModes final : public SideModes {
 public:
  // A [[noreturn]] function must not come back to its caller, so throwing is how these leave
  // without ending the test program.
  [[noreturn]] void listDisplays() override { throw SideModeRan{"list"}; }
  [[noreturn]] void listWindows() override { throw SideModeRan{"windows"}; }
  [[noreturn]] void checkPermission() override { throw SideModeRan{"check-permission"}; }
  [[noreturn]] void requestPermission() override { throw SideModeRan{"request-permission"}; }
};

// One of the first three fields is set, depending on how parsing ended: options on a normal
// return, exitStatus on a process end, sideMode when a side mode was reached. The lines are kept
// in all three cases.
struct Outcome {
  std::optional<Options> options;
  std::optional<int> exitStatus;
  std::optional<std::string> sideMode;
  std::vector<std::string> lines;
};

Outcome parse(const std::vector<std::string>& args) {
  CapturedHost host;
  RecordingSideModes modes;
  Outcome outcome;
  try {
    outcome.options = parseArguments(args, host.channel(), modes);
  } catch (const ProcessEnded& ended) {
    outcome.exitStatus = ended.status;
  } catch (const SideModeRan& ran) {
    outcome.sideMode = ran.mode;
  }
  // Read after the try block, so a line written just before the process end is still collected.
  outcome.lines = host.lines();
  return outcome;
}

// Expected lines go through the same serializer as the program's events, so these tests pin the
// code and message but not the JSON formatting.
std::string badArguments(const std::string& message) {
  return serializeEvent(Event{{"type", "error"}, {"code", "bad-arguments"}, {"message", message}});
}

// The args leave out the program name: an empty list stands for a call without arguments.
struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

// Numeric rows sit on the limits: 4294967296 is one above the largest accepted display id,
// 9223372036854775808 is one above the largest int64_t, and -9223372036854775808 fits that type
// but is not positive. An empty output path counts as absent ("is required"), whereas a missing
// value gives "needs a path". In the crop rows, 1e999 is too large for a double and 1e-400 too
// small. Words such as --list and --help are unknown options when they do not come first.
TEST(ParseArguments, EveryErrorEndsWithOneBadArgumentsLine) {
  const std::string fps = "--fps needs a positive number";
  const std::string display = "--display needs a numeric display id";
  const std::string cropValue = "--crop needs four numbers: x,y,w,h";
  const std::vector<ErrorCase> cases = {
      {{}, "--output is required"},
      {{"--fps", "24"}, "--output is required"},
      {{"--output", ""}, "--output is required"},
      {{"--output"}, "--output needs a path"},
      {{"--output", "a.mp4", "--display"}, display},
      {{"--output", "a.mp4", "--display", "4294967296"}, display},
      {{"--output", "a.mp4", "--display", "-1"}, display},
      {{"--output", "a.mp4", "--display", "1.5"}, display},
      {{"--output", "a.mp4", "--display", "0x10"}, display},
      {{"--output", "a.mp4", "--display", " 1"}, display},
      {{"--output", "a.mp4", "--display", ""}, display},
      {{"--output", "a.mp4", "--display", "+"}, display},
      {{"--output", "a.mp4", "--display", "+-1"}, display},
      {{"--output", "a.mp4", "--display", "99999999999999999999999"}, display},
      {{"--output", "a.mp4", "--window"}, "--window needs a numeric window id"},
      {{"--output", "a.mp4", "--window", "-7"}, "--window needs a numeric window id"},
      {{"--output", "a.mp4", "--include-window", "abc"}, "--include-window needs a numeric window id"},
      {{"--output", "a.mp4", "--include-window"}, "--include-window needs a numeric window id"},
      {{"--output", "a.mp4", "--fps"}, fps},
      {{"--output", "a.mp4", "--fps", "0"}, fps},
      {{"--output", "a.mp4", "--fps", "-3"}, fps},
      {{"--output", "a.mp4", "--fps", "2.5"}, fps},
      {{"--output", "a.mp4", "--fps", "x"}, fps},
      {{"--output", "a.mp4", "--fps", "24 "}, fps},
      {{"--output", "a.mp4", "--fps", "9223372036854775808"}, fps},
      {{"--output", "a.mp4", "--max-height"}, "--max-height needs a positive number"},
      {{"--output", "a.mp4", "--max-height", "0"}, "--max-height needs a positive number"},
      {{"--output", "a.mp4", "--max-height", "-9223372036854775808"}, "--max-height needs a positive number"},
      {{"--output", "a.mp4", "--crop"}, "--crop needs x,y,w,h"},
      {{"--output", "a.mp4", "--crop", "10,20,300"}, cropValue},
      {{"--output", "a.mp4", "--crop", "10,20,0,200"}, cropValue},
      {{"--output", "a.mp4", "--crop", "10,20,300,-1"}, cropValue},
      {{"--output", "a.mp4", "--crop", "1,2,3,4,5"}, cropValue},
      {{"--output", "a.mp4", "--crop", "1, 2, 3, 4"}, cropValue},
      {{"--output", "a.mp4", "--crop", "1,2,nan,4"}, cropValue},
      {{"--output", "a.mp4", "--crop", "1,2,3,1e999"}, cropValue},
      {{"--output", "a.mp4", "--crop", "1,2,3,1e-400"}, cropValue},
      {{"--output", "a.mp4", "--crop", ""}, cropValue},
      {{"--output", "a.mp4", "--list"}, "unknown option: --list"},
      {{"--output", "a.mp4", "-h"}, "unknown option: -h"},
      {{"--output", "a.mp4", "--help"}, "unknown option: --help"},
      {{"--output", "a.mp4", "--Hold"}, "unknown option: --Hold"},
      {{"--output=a.mp4"}, "unknown option: --output=a.mp4"},
      {{"--output", "a.mp4", "caf\xc3\xa9"}, "unknown option: caf\xc3\xa9"},
      // The first error ends the walk.
      {{"--fps", "0", "--bogus"}, fps},
      {{"--bogus", "--fps", "0"}, "unknown option: --bogus"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = parse(c.args);
    // Adds the arguments to a failure message; otherwise a failing row could not be told from its
    // neighbours.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_FALSE(outcome.options);
    EXPECT_EQ(outcome.exitStatus, 1);
    // A fatal check, because the next line indexes the first element. A count of one also shows
    // that no second error followed.
    ASSERT_EQ(outcome.lines.size(), 1u);
    EXPECT_EQ(outcome.lines[0], badArguments(c.message));
  }
}

// Rows look at different fields, so each carries its own check instead of a full expected Options.
struct SuccessCase {
  std::vector<std::string> args;
  std::function<void(const Options&)> check;
};

TEST(ParseArguments, ValuesAreConvertedAndStored) {
  // Takes its list by value because it inserts the required output pair in front: {"--fps", "24"}
  // becomes {"--output", "out.mp4", "--fps", "24"}.
  const auto withOutput = [](std::vector<std::string> rest) {
    rest.insert(rest.begin(), {"--output", "out.mp4"});
    return rest;
  };
  // The returned check holds its own copy of the rectangle, since it runs later, after this call's
  // parameter is gone.
  const auto cropIs = [](Rect expected) {
    return [expected](const Options& o) {
      ASSERT_TRUE(o.crop);
      EXPECT_EQ(*o.crop, expected);
    };
  };
  // Rows fix the conversion rules. An option takes the next word as its value even if it looks
  // like an option, and a repeated option keeps the last value. The frame rate is capped at 120,
  // so 500 and the largest int64_t both give 120, while a height of 100000 is kept. A crop drops
  // pieces that are not numbers and then needs four: "10,20,abc,300,200" leaves 10, 20, 300, 200.
  const std::vector<SuccessCase> cases = {
      {{"--output", "out.mp4"},
       [](const Options& o) {
         // This row alone checks the defaults; changing a default in the parser means changing it
         // here and, for fps and height, in the usage text below.
         EXPECT_EQ(o.output, "out.mp4");
         EXPECT_FALSE(o.displayId || o.windowId || o.includeWindowId || o.crop);
         EXPECT_EQ(o.fps, 30);
         EXPECT_EQ(o.maxHeight, 1080);
         EXPECT_FALSE(o.systemAudio || o.showsCursor || o.hold || o.windowFrames);
         EXPECT_TRUE(o.excludeOwningApp);
         EXPECT_EQ(o.holdTimeoutSec, 120);
       }},
      {{"--output", "--fps"}, [](const Options& o) { EXPECT_EQ(o.output, "--fps"); }},
      {{"--output", "--fps", "--fps", "24"},
       [](const Options& o) {
         EXPECT_EQ(o.output, "--fps");
         EXPECT_EQ(o.fps, 24);
       }},
      {{"--output", "first.mp4", "--output", "second.mp4"},
       [](const Options& o) { EXPECT_EQ(o.output, "second.mp4"); }},
      {withOutput({"--fps", "500"}), [](const Options& o) { EXPECT_EQ(o.fps, 120); }},
      {withOutput({"--fps", "120"}), [](const Options& o) { EXPECT_EQ(o.fps, 120); }},
      {withOutput({"--fps", "+24"}), [](const Options& o) { EXPECT_EQ(o.fps, 24); }},
      {withOutput({"--fps", "1"}), [](const Options& o) { EXPECT_EQ(o.fps, 1); }},
      {withOutput({"--fps", "9223372036854775807"}), [](const Options& o) { EXPECT_EQ(o.fps, 120); }},
      {withOutput({"--fps", "60", "--fps", "15"}), [](const Options& o) { EXPECT_EQ(o.fps, 15); }},
      {withOutput({"--max-height", "100000"}), [](const Options& o) { EXPECT_EQ(o.maxHeight, 100000); }},
      {withOutput({"--display", "0"}), [](const Options& o) { EXPECT_EQ(o.displayId, 0u); }},
      {withOutput({"--display", "-0"}), [](const Options& o) { EXPECT_EQ(o.displayId, 0u); }},
      {withOutput({"--display", "4294967295"}), [](const Options& o) { EXPECT_EQ(o.displayId, 4294967295u); }},
      {withOutput({"--display", "+007"}), [](const Options& o) { EXPECT_EQ(o.displayId, 7u); }},
      {withOutput({"--display", "1", "--display", "2"}), [](const Options& o) { EXPECT_EQ(o.displayId, 2u); }},
      {withOutput({"--window", "77", "--include-window", "-0"}),
       [](const Options& o) {
         EXPECT_EQ(o.windowId, 77u);
         EXPECT_EQ(o.includeWindowId, 0u);
       }},
      {withOutput({"--crop", "10,20,300,200"}), cropIs({10, 20, 300, 200})},
      {withOutput({"--crop", "10,20,abc,300,200"}), cropIs({10, 20, 300, 200})},
      {withOutput({"--crop", ",,0,0,640,480,"}), cropIs({0, 0, 640, 480})},
      {withOutput({"--crop", "-5,-6.5,1e2,2.5E1"}), cropIs({-5, -6.5, 100, 25})},
      {withOutput({"--crop", "+1,.5,3.,4e+0"}), cropIs({1, 0.5, 3, 4})},
      // Infinities and hexadecimal forms are not numbers here; their pieces are dropped.
      {withOutput({"--crop", "1,inf,2,0x10,3,4"}), cropIs({1, 2, 3, 4})},
      {withOutput({"--crop", "1,2,3,4", "--crop", "5,6,7,8"}), cropIs({5, 6, 7, 8})},
      {withOutput({"--system-audio", "--show-cursor", "--hold", "--window-frames", "--display", "3", "--window", "9"}),
       [](const Options& o) {
         EXPECT_TRUE(o.systemAudio && o.showsCursor && o.hold && o.windowFrames);
         EXPECT_EQ(o.displayId, 3u);
         EXPECT_EQ(o.windowId, 9u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome outcome = parse(c.args);
    // Successful parsing must write nothing to the host, not even a notice about a capped or
    // dropped value.
    EXPECT_TRUE(outcome.lines.empty());
    // Stops before the dereference below if parsing ended in some other way.
    ASSERT_TRUE(outcome.options);
    c.check(*outcome.options);
  }
}

// The first word decides, and what follows is not examined: "--list --bogus --fps 0" lists, though
// both later options would be errors in a normal call. With "--request-permission --list" the
// first of the two wins.
TEST(ParseArguments, SideModeWordsWinOnlyInFirstPlace) {
  struct Case {
    std::vector<std::string> args;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {{"--list"}, "list"},
      {{"--list", "--bogus", "--fps", "0"}, "list"},
      {{"--windows", "--output"}, "windows"},
      {{"--check-permission", "-h"}, "check-permission"},
      {{"--request-permission", "--list"}, "request-permission"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome outcome = parse(c.args);
    EXPECT_EQ(outcome.sideMode, c.mode);
    // The recorded mode throws without writing, so any line here would have come from the parser.
    EXPECT_TRUE(outcome.lines.empty());
  }
}

// Written out independently of the program's copy, so a slip in either shows.
const char* const kUsageLines[] = {
    "vellmore-recorder --output <file.mp4> [options]",
    "",
    "  --output <path>       where to write the mp4 (required)",
    "  --display <id>        CGDirectDisplayID, defaults to the main display",
    "  --window <id>         CGWindowID, captures one window instead of a display",
    "  --fps <n>             frames per second, default 30",
    "  --max-height <n>      downscale cap on height, default 1080",
    "  --crop <x,y,w,h>      capture only this region, in display points",
    "  --system-audio        capture audio playing on this Mac",
    "  --show-cursor         draw the pointer into the video",
    "  --hold                start the stream, then wait for `go` on stdin",
    "                        before writing (`cancel` ends it with no file)",
    "  --window-frames       with --window, report the window's frame as it moves",
    "  --list                print the available displays as JSON and exit",
    "  --windows             print the on-screen windows, front to back, and exit",
    "  --check-permission    report whether screen recording is allowed, and exit",
    "  --request-permission  raise the system permission dialog, and exit",
};

TEST(Usage, HelpWritesTheSeventeenLinesAndEndsWithZero) {
  std::string expected;
  for (const char* line : kUsageLines) expected += std::string(line) + "\n";
  ASSERT_EQ(std::size(kUsageLines), 17u);

  // The first element names its type so that the list's element type can be deduced; the others
  // are then plain braces. The last two rows show that words after the help option are ignored.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"-h", "--output"}, {"--help", "--bogus"}}) {
    SCOPED_TRACE(args[0]);
    std::string written;
    // This channel keeps the raw text instead of split lines, so a missing or doubled final
    // newline shows in the comparison. Its exit callback throws, which keeps control from
    // returning to the parser.
    HostChannel channel([&](std::string_view text) { written += text; }, [](int status) { throw ProcessEnded{status}; });
    RecordingSideModes modes;
    try {
      parseArguments(args, channel, modes);
      // Reached only if parseArguments returns, which help must not do.
      FAIL() << "help returned";
    } catch (const ProcessEnded& ended) {
      EXPECT_EQ(ended.status, 0);
    }
    EXPECT_EQ(written, expected);  // exactly one LF at the end, added by the write
  }
}

// Lines one and two, the synopsis and the blank, are exempt. From the third on, index 23 must be a
// space and index 24 must not be, which puts the text in column 25 counted from one. The
// continuation line under --hold obeys the same rule.
TEST(Usage, DescriptionsStartInColumnTwentyFive) {
  const std::string_view text = usageText();
  size_t start = 0;
  int lineNumber = 0;
  // The bound includes size() so that a trailing newline would show up as an extra empty line and
  // fail. After the last line `end` is size() and `start` becomes size() + 1, which ends the loop:
  // "ab\ncd" is read at 0 and 3, then stops at 6.
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    ++lineNumber;
    if (lineNumber >= 3) {
      SCOPED_TRACE(std::string(line));
      // Fatal, because the checks below read indexes 23 and 24 and need at least 25 characters.
      ASSERT_GT(line.size(), 24u);
      EXPECT_EQ(line.substr(0, 2), "  ");
      EXPECT_EQ(line[23], ' ');
      EXPECT_NE(line[24], ' ');
    }
    start = end + 1;
  }
  EXPECT_EQ(lineNumber, 17);
  // The text itself carries no final newline; the write adds it, as the help test above expects.
  EXPECT_NE(text.back(), '\n');
}

}  // namespace
}  // namespace vellmore
