// The control loop's line splitting, trimming, command words and the order of its steps,
// driven through a fake recording.
#include "session/control_loop.h"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_host.h"

namespace vellmore {
namespace {

using testing::CapturedHost;
using testing::ProcessEnded;
using Lines = std::vector<std::string>;

// `chunk` must be above zero or the loop would not advance. substr shortens the last piece by
// itself, and finish brings out a last line that had no LF. Each view is copied into a string, so
// the result does not depend on the splitter's storage.
Lines splitAll(std::string_view input, std::size_t chunk) {
  LineSplitter splitter;
  Lines lines;
  const auto onLine = [&](std::string_view line) { lines.emplace_back(line); };
  for (std::size_t at = 0; at < input.size(); at += chunk) splitter.feed(input.substr(at, chunk), onLine);
  splitter.finish(onLine);
  return lines;
}

TEST(LineSplitter, SplitsTheSameWhateverTheChunkSize) {
  struct Case {
    std::string input;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"go\n", {"go"}},
      {"stop\r\n", {"stop"}},
      {"pause\nresume", {"pause", "resume"}},  // a last line without LF counts
      {"\n\n", {"", ""}},
      {"x\r\r\n", {"x\r"}},                    // one CR goes with the LF
      {"tail\r", {"tail\r"}},                  // a CR without LF is content
      {"a\rb\n", {"a\rb"}},
      {"", {}},
  };
  // Every split point gets hit: "stop\r\n" in chunks of 5 puts the CR and its LF into separate
  // feeds, and a chunk one larger than the input passes it whole. Empty input makes no feed call
  // at all, only finish.
  for (const auto& c : cases)
    for (std::size_t chunk = 1; chunk <= c.input.size() + 1; ++chunk)
      EXPECT_EQ(splitAll(c.input, chunk), c.lines) << "input '" << c.input << "' in chunks of " << chunk;
}

TEST(LineSplitter, DropsAnOverlongLineWholeAndGoesOn) {
  // A line of exactly the maximum length is still delivered; the cap is inclusive.
  const std::string longest(LineSplitter::kMaxLineBytes, 'x');
  EXPECT_EQ(splitAll(longest + "\ngo\n", 4096), (Lines{longest, "go"}));
  // One byte over the cap: the whole line goes, even its tail after the cap, and even when
  // the tail looks like a command.
  const std::string overlong = std::string(LineSplitter::kMaxLineBytes, ' ') + "stop";
  EXPECT_EQ(splitAll(overlong + "\ngo\n", 4096), (Lines{"go"}));
  // Byte by byte, the cap is crossed in one feed and the LF comes in a later one, so the splitter
  // has to remember between calls that it is dropping a line.
  EXPECT_EQ(splitAll(overlong + "\ngo\n", 1), (Lines{"go"}));
  EXPECT_EQ(splitAll(overlong, 4096), Lines{});  // still over-long at end of input
}

// Blanks are matched as whole UTF-8 sequences, not as single bytes. From the front, trimming stops
// at the first byte that does not begin a blank; from the back, a complete blank is removed even
// when a broken byte stands before it.
TEST(TrimBlanks, RemovesSpaceSeparatorsAndTabsOnly) {
  struct Case {
    std::string input;
    std::string trimmed;
  };
  // The escapes may run straight into "go" because g is not a hex digit. A word starting with a to
  // f would be swallowed by the escape and needs a split literal.
  const std::vector<Case> cases = {
      {"  go\t", "go"},
      {"\xC2\xA0go\xE3\x80\x80", "go"},                             // U+00A0, U+3000
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ago\xE2\x80\xAF\xE2\x81\x9F", "go"},  // U+1680 U+2000 U+200A / U+202F U+205F
      {"\t \xE2\x80\x85 ", ""},
      {"g o", "g o"},                                                // inner blanks stay
      {"go\n", "go\n"},                                              // line breaks are not blanks
      {"\rgo", "\rgo"},
      {"\xE2\x80\x8Bgo", "\xE2\x80\x8Bgo"},                          // U+200B is not a space separator
      {"go\xE2\x80\xA8", "go\xE2\x80\xA8"},                          // nor U+2028
      {"\xA0go", "\xA0go"},                                          // a lone continuation byte
      {"go\xE2\x80", "go\xE2\x80"},                                  // a cut-off sequence
      {"\xE2\xE2\x80\x80go", "\xE2\xE2\x80\x80go"},                  // invalid byte shields what follows
      {"go\xE2\xE2\x80\x80", "go\xE2"},                              // a valid U+2000 after an invalid byte
  };
  for (const auto& c : cases) EXPECT_EQ(trimBlanks(c.input), c.trimmed) << "input '" << c.input << "'";
}

// The line goes in untrimmed, so these cases also fix that parseCommand strips blanks itself
// before it compares.
TEST(ParseCommand, MatchesExactWordsOnly) {
  struct Case {
    std::string line;
    std::optional<Command> command;
  };
  const std::vector<Case> cases = {
      {"go", Command::Go},         {"  go\t", Command::Go},     {"cancel", Command::Cancel},
      {"stop", Command::Stop},     {"pause", Command::Pause},   {"resume", Command::Resume},
      {"\xE3\x80\x80stop", Command::Stop},
      {"GO", std::nullopt},        {"Stop", std::nullopt},      {"go now", std::nullopt},
      {"go.", std::nullopt},       {"", std::nullopt},          {"gogo", std::nullopt},
      {"stop\r", std::nullopt},  // only the splitter removes a CR, and only before LF
  };
  for (const auto& c : cases) EXPECT_EQ(parseCommand(c.line), c.command) << "line '" << c.line << "'";
}

class FakeClock : public Clock {
 public:
  MediaTime hostTime() override { return MediaTime::zero(); }
  double wallSeconds() override { return wallSeconds_; }
  // Public so that a test can set the time and FakeControls can move it forward in the middle of a
  // command.
  double wallSeconds_ = 1000.0;
};

// Records the calls in order; finish/cancelHold can end the "process" as the real ones do.
class FakeControls : public RecordingControls {
 public:
  explicit FakeControls(FakeClock& clock) : clock_(clock) {}
  void cancelHoldTimer() override { calls.push_back("cancelHoldTimer"); }
  void stopClicks() override { calls.push_back("stopClicks"); }
  void disableClicks() override { calls.push_back("disableClicks"); }
  void enableClicks() override { calls.push_back("enableClicks"); }
  void go() override { calls.push_back("go"); }
  void cancelHold() override {
    // Recorded before the throw, so the call that ends the process still shows in the list. With
    // endsProcess off the call returns, and a test can see what the caller would do next.
    calls.push_back("cancelHold");
    if (endsProcess) throw ProcessEnded{0};
  }
  void finish() override {
    calls.push_back("finish");
    if (endsProcess) throw ProcessEnded{0};
  }
  void pause() override {
    calls.push_back("pause");
    clock_.wallSeconds_ += 1.0;  // the event's time must be read after this
  }
  void resume() override {
    calls.push_back("resume");
    clock_.wallSeconds_ += 1.0;
  }
  bool isHolding() override {
    // The query is recorded as well, which lets a test check when it is asked relative to the
    // steps around it.
    calls.push_back("isHolding");
    return holding;
  }

  Lines calls;
  bool holding = false;
  bool endsProcess = false;

 private:
  FakeClock& clock_;
};

class ControlLoopTest : public ::testing::Test {
 protected:
  // Declared before the controls, which keep a reference to it: members are built in this order
  // and destroyed in reverse.
  FakeClock clock;
  FakeControls controls{clock};
  CapturedHost host;
};

TEST_F(ControlLoopTest, EachCommandRunsItsStepsInOrder) {
  struct Case {
    Command command;
    Lines calls;
    std::optional<std::string> eventType;
  };
  // Pause and resume mirror each other: clicks go off before the pause and come back only after
  // the resume, so they are disabled for the whole paused stretch.
  const std::vector<Case> cases = {
      {Command::Go, {"cancelHoldTimer", "go"}, std::nullopt},
      {Command::Cancel, {"cancelHoldTimer", "stopClicks", "cancelHold"}, std::nullopt},
      {Command::Stop, {"stopClicks", "finish"}, std::nullopt},
      {Command::Pause, {"disableClicks", "pause"}, "paused"},
      {Command::Resume, {"resume", "enableClicks"}, "resumed"},
  };
  for (const auto& c : cases) {
    controls.calls.clear();
    host.clear();
    // The fake adds one second during pause and resume, giving 1700000001.1239 s, and the event
    // must say 1700000001123. Rounding instead of cutting would end in 124, and reading the clock
    // before the call would give 1700000000123.
    clock.wallSeconds_ = 1700000000.1239;
    performCommand(c.command, controls, host.channel(), clock);
    EXPECT_EQ(controls.calls, c.calls);
    const auto events = host.events();
    if (!c.eventType) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // An ASSERT, because the lines below index events[0] and must not run on an empty list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].size(), 2u);
    EXPECT_EQ(events[0]["type"], *c.eventType);
    EXPECT_EQ(events[0]["t"].get<int64_t>(), 1700000001123) << "wall ms, read after the state change";
  }
}

// A second pause in a row gets its own `paused`, so a host that waits for one answer per command
// is not left waiting when nothing changed.
TEST_F(ControlLoopTest, EveryPauseAndResumeIsAnswered) {
  for (auto command : {Command::Pause, Command::Pause, Command::Resume, Command::Resume})
    performCommand(command, controls, host.channel(), clock);
  EXPECT_EQ(host.eventsOfType("paused").size(), 2u);
  EXPECT_EQ(host.eventsOfType("resumed").size(), 2u);
}

// The fakes return here, so finish follows cancelHold. When cancelHold ends the process, as in the
// pipe test for a held recording, finish is not reached.
TEST_F(ControlLoopTest, EndOfInputDiscardsAHoldOrFinishes) {
  controls.holding = true;
  handleEndOfInput(controls);
  EXPECT_EQ(controls.calls, (Lines{"stopClicks", "isHolding", "cancelHold", "finish"}));
  controls.calls.clear();
  controls.holding = false;
  handleEndOfInput(controls);
  EXPECT_EQ(controls.calls, (Lines{"stopClicks", "isHolding", "finish"}));
}

// The loop over a real pipe, written from another thread in small pieces.
class PipeLoopTest : public ControlLoopTest {
 protected:
  // An ASSERT that fails in here leaves only this helper, not the test that called it.
  void runWith(const std::string& input, std::size_t chunk) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&, writeFd = fds[1]] {
      for (std::size_t at = 0; at < input.size(); at += chunk)
        if (::write(writeFd, input.data() + at, std::min(chunk, input.size() - at)) < 0) break;
      close(writeFd);
    });
    // The exception is caught here so that the join below is reached; destroying a thread that is
    // still joinable would terminate the test program.
    try {
      runControlLoop(fds[0], controls, host.channel(), clock);
    } catch (const ProcessEnded& ended) {
      endedWith = ended.status;
    }
    // The read end stays open until the writer is done, so a loop that leaves early does not cause
    // SIGPIPE. The inputs are a few dozen bytes at most, which fit in the pipe, so the writer can
    // finish with nobody reading.
    writer.join();
    close(fds[0]);
  }
  // Stays empty when the loop returns normally, which tells that apart from a process ended with
  // status 0.
  std::optional<int> endedWith;
};

// The first line loses its CR with the LF and its blanks in parsing, and so counts as `go`. "GO",
// "go now" and the empty line are passed over without a call or an event. "resume" has no LF, yet
// it runs before the end-of-input steps.
TEST_F(PipeLoopTest, ActsOnEachLineThenEndsTheInput) {
  runWith(" go\t\r\nGO\ngo now\npause\n\nresume", 3);
  EXPECT_EQ(controls.calls, (Lines{"cancelHoldTimer", "go", "disableClicks", "pause", "resume", "enableClicks",
                                   "stopClicks", "isHolding", "finish"}));
  const auto events = host.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "paused");
  EXPECT_EQ(events[1]["type"], "resumed");
}

TEST_F(PipeLoopTest, NothingIsReadAfterAnEndingCommand) {
  controls.endsProcess = true;
  // All 11 bytes go out in a single write, so `pause` can already have been read along with `stop`
  // and must still not be acted on.
  runWith("stop\npause\n", 64);
  EXPECT_EQ(endedWith, 0);
  EXPECT_EQ(controls.calls, (Lines{"stopClicks", "finish"}));
  EXPECT_TRUE(host.lines().empty());
}

TEST_F(PipeLoopTest, EndOfInputWhileHeldCancelsTheHold) {
  controls.holding = true;
  controls.endsProcess = true;
  // With no input the writer just closes its end, so the loop meets the end of input at once.
  runWith("", 1);
  EXPECT_EQ(endedWith, 0);
  EXPECT_EQ(controls.calls, (Lines{"stopClicks", "isHolding", "cancelHold"}));
}

}  // namespace
}  // namespace vellmore
