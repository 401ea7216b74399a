/*
 * Checks the lines a host receives: first the exact JSON text of single events, then what a
 * channel emits into a capturing host. Events that cannot be written, the fatal path and several
 * threads sharing one channel are each covered.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/captured_host.h"

namespace vellmore {
namespace {

// `line` is compared character by character, so key order, the escaped slash and the ".0" of a
// whole double all count.
struct JsonCase {
  const char* name;
  Event event;
  std::string line;
};

TEST(HostChannel, JsonFormIsExact) {
  const std::vector<JsonCase> cases = {
      {"slashes escaped", Event{{"type", "stopped"}, {"path", "/tmp/a b/c.mp4"}},
       R"({"type":"stopped","path":"\/tmp\/a b\/c.mp4"})"},
      {"line break escaped", Event{{"title", "two\nlines\t\x01"}}, R"({"title":"two\nlines\t\u0001"})"},
      {"utf-8 raw", Event{{"title", "Caf\xc3\xa9 \xe2\x9c\x93"}}, "{\"title\":\"Caf\xc3\xa9 \xe2\x9c\x93\"}"},
      {"integers and booleans", Event{{"t", int64_t{1734512345678}}, {"ok", true}, {"n", -3}},
       R"({"t":1734512345678,"ok":true,"n":-3})"},
      {"doubles round-trip", Event{{"x", 0.1}, {"y", -12.5}, {"w", 1920.0}}, R"({"x":0.1,"y":-12.5,"w":1920.0})"},
      {"nested object", Event{{"frame", Event{{"x", 1.0}}}}, R"({"frame":{"x":1.0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serializeEvent(c.event), c.line) << c.name;
}

TEST(HostChannel, InvalidUtf8WritesNothingAndCallerGoesOn) {
  testing::CapturedHost host;
  // The byte 0xff never occurs in UTF-8. The whole event is dropped, with no partial line, and the
  // next one still comes through.
  host.channel().emit(Event{{"type", "windows"}, {"title", "bad \xff byte"}});
  host.channel().emit(Event{{"type", "ready"}});
  ASSERT_EQ(host.lines().size(), 1u);
  EXPECT_EQ(host.lines()[0], R"({"type":"ready"})");
}

TEST(HostChannel, FailEmitsThenEndsWithStatusOne) {
  testing::CapturedHost host;
  try {
    host.channel().fail("bad-arguments", "--output is required");
    // Reached only if `fail` returns. With the captured host, the end of the process arrives as an
    // exception.
    FAIL() << "fail returned";
  } catch (const testing::ProcessEnded& ended) {
    EXPECT_EQ(ended.status, 1);
  }
  ASSERT_EQ(host.lines().size(), 1u);
  EXPECT_EQ(host.lines()[0], R"({"type":"error","code":"bad-arguments","message":"--output is required"})");
}

TEST(HostChannel, ConcurrentEmitsNeverInterleave) {
  testing::CapturedHost host;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) host.channel().emit(Event{{"type", "click"}, {"thread", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  const auto events = host.events();
  // 4 threads with 200 events each.
  EXPECT_EQ(events.size(), 800u);
}

}  // namespace
}  // namespace vellmore
