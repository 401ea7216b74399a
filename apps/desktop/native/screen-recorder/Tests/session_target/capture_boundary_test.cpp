// The capture boundary as the core sees it: the request built from the options and the
// backend's capabilities, a source the backend chooses itself, the errors of a choice
// without a source, the backend registry, and the repeats for a stream that only sends
// changed frames.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/capture_backend.h"
#include "session/capture_target.h"
#include "session/frame_repeater.h"
#include "support/captured_host.h"
#include "support/fake_content.h"

namespace vellmore {
namespace {

using testing::CapturedHost;
using testing::makeDisplay;
using testing::ProcessEnded;
using testing::ScriptedWindowServer;

// Leaves out SourceChosenByBackend, which the tests of a delegated choice add themselves.
constexpr CaptureCapabilities kEverything{CaptureCapability::RegionCapture, CaptureCapability::ApplicationExclusion,
                                          CaptureCapability::WindowList, CaptureCapability::MouseButtonState};

// The same options go through each set of capabilities, so a difference in the request can only
// come from the capability taken away. Losing one must not disturb the other: without region
// capture the crop goes but the exclusion stays, and the reverse.
TEST(SourceRequest, DropsWhatTheBackendCannotDo) {
  Options options;
  options.displayId = 4;
  options.crop = Rect{10, 20, 800, 600};
  options.excludeOwningApp = true;
  options.includeWindowId = 77;
  struct Case {
    const char* name;
    CaptureCapabilities capabilities;
    bool crop;
    bool excludes;
  };
  const Case cases[] = {
      {"everything", kEverything, true, true},
      {"no region capture", kEverything.without(CaptureCapability::RegionCapture), false, true},
      {"no exclusion", kEverything.without(CaptureCapability::ApplicationExclusion), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SourceRequest request = makeSourceRequest(options, c.capabilities, {"vellmore.desktop"});
    EXPECT_EQ(request.kind, SourceRequest::Kind::Display);
    EXPECT_EQ(request.displayId, std::optional<uint32_t>(4));
    EXPECT_EQ(request.crop.has_value(), c.crop);
    EXPECT_EQ(request.excludedBundleIds, c.excludes ? std::vector<std::string>{"vellmore.desktop"}
                                                    : std::vector<std::string>{});
    // Stays 77 in all three cases, even where the exclusion list is empty.
    EXPECT_EQ(request.exceptedWindowId, std::optional<uint32_t>(77));
  }
  // The display id and crop are still set here. The window id takes precedence over the display,
  // and the crop is dropped although region capture is available.
  options.windowId = 9;
  const SourceRequest window = makeSourceRequest(options, kEverything, {"vellmore.desktop"});
  EXPECT_EQ(window.kind, SourceRequest::Kind::Window);
  EXPECT_EQ(window.windowId, 9u);
  EXPECT_FALSE(window.crop);
}

// A backend that picks the source itself and answers with a scripted choice.
class ChoosingService final : public CaptureService {
 public:
  explicit ChoosingService(SourceChoice answer) : answer_(std::move(answer)) {}
  void fetchContent(bool, bool, ContentCompletion completion) override { completion(ShareableContent{}, {}); }
  bool hasScreenCaptureAccess() override { return true; }
  bool requestScreenCaptureAccess() override { return true; }
  // Keeps the request so that a test can check what was asked apart from what was answered. The
  // answer is returned as a copy and stays the same for later calls.
  SourceChoice chooseSource(const SourceRequest& request, const ShareableContent&) override {
    requests.push_back(request);
    return answer_;
  }
  std::shared_ptr<CaptureStream> createStream(const ContentFilter&, const StreamConfiguration&,
                                              StreamDelegate&) override {
    return nullptr;
  }
  std::vector<SourceRequest> requests;

 private:
  SourceChoice answer_;
};

TEST(DelegatedSourceChoice, TheTargetIsWhatTheBackendChose) {
  // Asked for display 1 with a crop; the backend's user picked a region of display 9.
  ChosenSource chosen;
  chosen.filter = ContentFilter::displayExcluding(makeDisplay(9, {0, 0, 2560, 1440}), {}, {});
  chosen.displayId = 9;
  chosen.widthPoints = 1600;
  chosen.heightPoints = 1200;
  chosen.crop = Rect{100, 100, 1600, 1200};
  ChoosingService service(SourceChoice::chosen(chosen));
  ScriptedWindowServer windowServer;
  CapturedHost host;
  Options options;
  options.displayId = 1;
  options.crop = Rect{0, 0, 640, 480};
  options.maxHeight = 1080;
  const CaptureCapabilities capabilities =
      kEverything.with(CaptureCapability::SourceChosenByBackend).without(CaptureCapability::ApplicationExclusion);

  // Overwrites options.displayId with the backend's choice, so afterwards the recorded request
  // still says 1 while the options say 9.
  const CaptureTarget target =
      chooseCaptureTarget(options, ShareableContent{}, service, windowServer, capabilities, host.channel());
  ASSERT_EQ(service.requests.size(), 1u);
  EXPECT_EQ(service.requests[0].displayId, std::optional<uint32_t>(1));
  EXPECT_TRUE(service.requests[0].excludedBundleIds.empty());
  EXPECT_EQ(options.displayId, std::optional<uint32_t>(9));  // "started" reports the chosen display
  // The chosen region is 1600 by 1200 points and the height limit 1080. The scale is 1080 / 1200 =
  // 0.9, which makes the width 1600 * 0.9 = 1440. The 640 by 480 crop in the options plays no
  // part.
  EXPECT_EQ(target.captureSize, (CaptureSize{1440, 1080}));
  EXPECT_EQ(target.configuration.sourceRect, chosen.crop);
  EXPECT_EQ(target.configuration.destinationRect, (Rect{0, 0, 1440, 1080}));
  EXPECT_TRUE(target.cropped);
  EXPECT_EQ(target.filter.display.displayId, 9u);
}

// Each kind of failure has to produce a single error line for the host and then end the process
// with status 1. For a refusal the platform error's text is appended to the fixed sentence, while
// its domain and code do not appear.
TEST(DelegatedSourceChoice, AChoiceWithoutASourceEndsTheRun) {
  struct Case {
    const char* name;
    SourceChoice choice;
    std::string line;
  };
  const Case cases[] = {
      {"no window", SourceChoice::failed(SourceChoice::Failure::NoWindow),
       R"({"type":"error","code":"no-window","message":"that window is no longer open"})"},
      {"no display", SourceChoice::failed(SourceChoice::Failure::NoDisplay),
       R"({"type":"error","code":"no-display","message":"no capturable display was found"})"},
      {"declined", SourceChoice::failed(SourceChoice::Failure::Refused, PlatformError{"portal", 1, "the user cancelled"}),
       R"({"type":"error","code":"permission","message":"Screen recording permission is required. the user cancelled"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChoosingService service(c.choice);
    ScriptedWindowServer windowServer;
    CapturedHost host;
    Options options;
    // The end of the process reaches the test as a ProcessEnded exception, so a normal return is
    // the failure here. ADD_FAILURE lets the comparison of the lines below run even then.
    try {
      chooseCaptureTarget(options, ShareableContent{}, service, windowServer,
                          kEverything.with(CaptureCapability::SourceChosenByBackend), host.channel());
      ADD_FAILURE() << "returned";
    } catch (const ProcessEnded& ended) {
      EXPECT_EQ(ended.status, 1);
    }
    EXPECT_EQ(host.lines(), std::vector<std::string>{c.line});
  }
}

// The lower priority is added first, so a registry that took the first match would fail the row in
// which both displays are set: there 20 has to beat 10.
TEST(CaptureBackendRegistry, TheHighestPriorityBackendThatServesTheSessionWins) {
  CaptureBackendRegistry registry;
  auto backend = [](std::string name, int priority, bool wayland) {
    CaptureBackend b;
    b.name = std::move(name);
    b.priority = priority;
    // `wayland` is captured by value because the function is stored in the backend and called
    // after this lambda has returned. It looks only at the two display names, so the third field
    // of a session does not affect the choice here.
    b.servesSession = [wayland](const SessionEnvironment& s) {
      return wayland ? !s.waylandDisplay.empty() : !s.x11Display.empty();
    };
    return b;
  };
  registry.add(backend("x", 10, false));
  registry.add(backend("w", 20, true));
  struct Case {
    SessionEnvironment session;
    const char* chosen;  // nullptr: none
  };
  const Case cases[] = {
      {{"wayland-0", ":0", "wayland"}, "w"},
      {{"", ":0", "x11"}, "x"},
      {{"wayland-0", "", ""}, "w"},
      {{"", "", ""}, nullptr},
  };
  for (const Case& c : cases) {
    const CaptureBackend* chosen = registry.choose(c.session);
    if (!c.chosen) {
      EXPECT_EQ(chosen, nullptr);
    } else {
      // Stops the test on null, as the next line dereferences the pointer.
      ASSERT_NE(chosen, nullptr);
      EXPECT_EQ(chosen->name, c.chosen);
    }
  }
  EXPECT_EQ(noCaptureBackendMessage({}), "no display: neither WAYLAND_DISPLAY nor DISPLAY is set");
}

// Records what reaches the Recorder's side of the repeater.
class RecordingOutput final : public StreamOutput {
 public:
  // Times are kept for screen samples only but images for every type, so the two lists share
  // indexes only while all samples are of type Screen, as in the test below. The image pointers
  // own nothing and serve to compare identity; a sample without an image adds a null.
  void onSample(CaptureStream&, const SampleBufferRef& sample, StreamOutputType type) override {
    std::lock_guard lock(mutex);
    if (type == StreamOutputType::Screen) times.push_back(sample->presentationTime().nanoseconds());
    images.push_back(sample->imageBuffer().get());
  }
  std::mutex mutex;
  std::vector<int64_t> times;
  std::vector<const ImageBuffer*> images;
};

// Fills the stream parameter of onSample. Both completions are dropped without being called, so
// code that waits for one cannot use this stream.
class NoStream final : public CaptureStream {
 public:
  std::optional<PlatformError> addOutput(StreamOutput&, StreamOutputType) override { return {}; }
  void startCapture(CaptureCompletion) override {}
  void stopCapture(CaptureCompletion) override {}
};

// Stands still at zero, so a repeat stamped from this clock instead of the time given to tick()
// would show up as 0 in the recorded times.
class NullClock final : public Clock {
 public:
  MediaTime hostTime() override { return MediaTime::zero(); }
  double wallSeconds() override { return 0; }
};

// `ms` becomes the presentation time in nanoseconds: 1050 is recorded as 1'050'000'000. An idle
// frame is made with a null image.
SampleBufferRef frameAt(int64_t ms, FrameStatus status, std::shared_ptr<const ImageBuffer> image) {
  return SampleBuffer::makeVideo(std::move(image),
                                 SampleTiming{MediaTime::make(1, 30), MediaTime::fromNanoseconds(ms * 1'000'000),
                                              MediaTime::invalid()},
                                 status);
}

// Ticks are called by hand with explicit times, so the interval of 100 ms is tested without
// waiting. The frame at 1000 is repeated at 1100, exactly one interval later. That repeat starts a
// new interval, so 1150 is silent and 1210, 110 ms after it, repeats again. The fresh frame at
// 1250 restarts the count, and 1300 is only 50 ms later.
TEST(FrameRepeater, RepeatsTheLastCompleteFrameWhenNoneCameForAnInterval) {
  RecordingOutput recorder;
  NullClock clock;
  NoStream stream;
  FrameRepeater repeater(recorder, clock, std::chrono::milliseconds(100));
  const auto ms = [](int64_t value) { return MediaTime::fromNanoseconds(value * 1'000'000); };

  repeater.tick(ms(500));  // nothing to repeat yet
  const std::shared_ptr<const ImageBuffer> picture = ImageBuffer::allocate(4, 2);
  repeater.onSample(stream, frameAt(1000, FrameStatus::Complete, picture), StreamOutputType::Screen);
  // Passed on to the recorder but does not restart the interval: counted from 1050, the tick at
  // 1100 would be too early to repeat. Nor does its missing image replace the picture to repeat.
  repeater.onSample(stream, frameAt(1050, FrameStatus::Idle, nullptr), StreamOutputType::Screen);
  repeater.tick(ms(1099));  // not yet an interval
  repeater.tick(ms(1100));  // repeated, stamped now
  repeater.tick(ms(1150));
  repeater.tick(ms(1210));  // an interval after the repeat
  repeater.onSample(stream, frameAt(1250, FrameStatus::Complete, picture), StreamOutputType::Screen);
  repeater.tick(ms(1300));  // a fresh frame came
  // Three of the five times are frames passed through, at 1000, 1050 and 1250; the other two are
  // repeats.
  EXPECT_EQ(recorder.times, (std::vector<int64_t>{1'000'000'000, 1'050'000'000, 1'100'000'000, 1'210'000'000,
                                                  1'250'000'000}));
  // Index 2 is the repeat at 1100, after the complete frame and the idle one.
  EXPECT_EQ(recorder.images[2], picture.get());  // the repeat shares the picture, no copy
}

}  // namespace
}  // namespace vellmore
