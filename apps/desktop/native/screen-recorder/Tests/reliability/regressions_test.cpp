// Edges the fuzz targets' reference readings had to agree with the code on, replayed
// through the same entry points. (No fuzz run has crashed so far; a crash input goes here
// as a case of its own.)
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frontend/arguments.h"
#include "frontend/host_channel.h"
#include "session/control_loop.h"
#include "support/captured_host.h"

namespace vellmore::testing {
namespace {

class NoSideModes final : public SideModes {
 public:
  [[noreturn]] void listDisplays() override { throw ProcessEnded{-1}; }
  [[noreturn]] void listWindows() override { throw ProcessEnded{-1}; }
  [[noreturn]] void checkPermission() override { throw ProcessEnded{-1}; }
  [[noreturn]] void requestPermission() override { throw ProcessEnded{-1}; }
};

// An unknown option that is not UTF-8 cannot be written as a message: the walk still ends
// with status 1, with no line (the event writer drops what it cannot encode).
TEST(FuzzRegressions, ArgumentErrorWithBytesThatAreNotUtf8EndsWithoutALine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--output", "a.mp4", "--bogus\xc3"}, std::vector<std::string>{"\xff"}}) {
    CapturedHost host;
    NoSideModes modes;
    int status = 0;
    try {
      parseArguments(args, host.channel(), modes);
    } catch (const ProcessEnded& ended) {
      status = ended.status;
    }
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(host.lines().empty());
  }
}

// The line limit counts a CR before the LF; every way of cutting the input into pieces
// gives the same lines as reading it whole.
TEST(FuzzRegressions, LineLimitCountsTheCrAndIgnoresHowInputIsCut) {
  const std::size_t limit = LineSplitter::kMaxLineBytes;
  const std::string input = std::string(limit - 1, 'x') + "\r\n" + std::string(limit, 'y') + "\r\n" +
                            std::string(limit + 1, 'z') + "\ngo\n" + std::string(limit, 'w');
  const std::vector<std::string> expected = {std::string(limit - 1, 'x'), "go", std::string(limit, 'w')};
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, limit - 1, limit, limit + 1, input.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    LineSplitter splitter;
    std::vector<std::string> lines;
    const auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    for (std::size_t at = 0; at < input.size(); at += piece)
      splitter.feed(std::string_view(input).substr(at, piece), collect);
    splitter.finish(collect);
    ASSERT_EQ(lines.size(), expected.size());
    EXPECT_EQ(lines, expected);
  }
}

// Backslashes next to slashes, quotes and control bytes in a path read back unchanged, and
// every '/' of the line is escaped.
TEST(FuzzRegressions, PathWithEscapesNextToSlashesReadsBack) {
  const std::string path = "a\\/b//\\\\/\"c\"\t\x01/\xe2\x80\xa8z";
  Event stopped;
  stopped["type"] = "stopped";
  stopped["path"] = path;
  const std::string line = serializeEvent(stopped);
  ASSERT_FALSE(line.empty());
  for (std::size_t i = 0; i < line.size(); ++i) {
    EXPECT_GE(static_cast<unsigned char>(line[i]), 0x20) << "raw control byte at " << i;
    if (line[i] == '/') {
      EXPECT_EQ(line[i - 1], '\\') << "unescaped '/' at " << i;
    }
  }
  EXPECT_EQ(nlohmann::json::parse(line)["path"], path);
}

}  // namespace
}  // namespace vellmore::testing
