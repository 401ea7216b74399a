// The Wayland backend against a private headless GNOME session, shared by every case of
// this binary: outputs, the portal's ScreenCast consent with a seeded restore token, and
// the PipeWire stream's frames.
#include <gtest/gtest.h>

#include <thread>

#include "platform/portal/portal_capture_service.h"
#include "platform/portal/portal_screencast.h"
#include "platform/wayland/wayland_outputs.h"
#include "support/wayland_session.h"
#include "wayland_capture_support.h"

namespace vellmore {
namespace {

using namespace std::chrono_literals;
using testing::CollectingOutput;
using testing::configurationOf;
using testing::RecordingDelegate;
using testing::SharedWaylandSession;
using testing::WaylandSession;

// Nothing else assigns this, so it is null until the environment below has filled it. The fixture
// and the cases use it without a check, which holds because googletest sets its global
// environments up before the first test.
WaylandSession* session = nullptr;

// Registration happens during static initialization, before the tests run, and googletest takes
// ownership of the environment, hence the bare new. The cases rely on these two sizes in this
// order: granted token 0 belongs to the 1920-wide monitor and token 1 to the 1280-wide one.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new SharedWaylandSession(WaylandSession::Options{{"1920x1080", "1280x1024"}, true}, session));

// googletest builds a new fixture for each case, so the counters in output_ and delegate_ start at
// zero. The session is shared instead, and its animation and stored token carry over from one case
// to the next unless they are set again.
class WaylandBackend : public ::testing::Test {
 protected:
  // Puts the first monitor's token back, since a case before this one may have replaced it or, as
  // the permission case does, emptied it.
  void SetUp() override { session->storeRecorderToken(session->grantedTokens().front()); }
  RestoreTokenStore tokens() const { return RestoreTokenStore(session->recorderTokenPath()); }

  std::vector<CaptureDisplay> displays() {
    auto listed = waylandDisplays();
    // An ASSERT cannot be used in a function that returns a value, so a failed listing is recorded
    // here and an empty list is returned.
    EXPECT_TRUE(std::holds_alternative<std::vector<CaptureDisplay>>(listed));
    return std::holds_alternative<std::vector<CaptureDisplay>>(listed) ? std::get<std::vector<CaptureDisplay>>(listed)
                                                                       : std::vector<CaptureDisplay>{};
  }

  // The program's order: the portal's consent in chooseSource, then the stream on it.
  std::shared_ptr<CaptureStream> makeStream(const StreamConfiguration& configuration) {
    // The service lives only for this call, while the returned stream is started and stopped after
    // it is gone.
    PortalCaptureService service(tokens());
    ShareableContent content;
    content.displays = displays();
    SourceRequest request;
    // The crop goes into the request as well as the configuration, so that the chosen source
    // reports the crop's size: an 800 x 600 sourceRect must give widthPoints 800.
    if (configuration.sourceRect) request.crop = configuration.sourceRect;
    SourceChoice choice = service.chooseSource(request, content);
    EXPECT_TRUE(choice.source) << (choice.error ? choice.error->message : "no source");
    if (!choice.source) return nullptr;
    chosen_ = choice.source;
    auto stream = service.createStream(choice.source->filter, configuration, delegate_);
    EXPECT_FALSE(stream->addOutput(output_, StreamOutputType::Screen));
    return stream;
  }
  // The wait's result has two layers: the outer one is empty on a time-out, the inner one on
  // success. A time-out becomes an error here, so ASSERT_FALSE(start(...)) fails for both a
  // refused start and one that never answers.
  static std::optional<PlatformError> start(CaptureStream& stream) {
    auto result = testing::waitFor([&](CaptureCompletion done) { stream.startCapture(std::move(done)); });
    EXPECT_TRUE(result) << "the start did not complete";
    return result ? *result : PlatformError{"test", 1, "time-out"};
  }
  // True means only that the completion came within five seconds; an error it carried is not
  // looked at.
  static bool stop(CaptureStream& stream) {
    return testing::waitFor([&](CaptureCompletion done) { stream.stopCapture(std::move(done)); }, 5s).has_value();
  }

  CollectingOutput output_;
  RecordingDelegate delegate_;
  std::optional<ChosenSource> chosen_;
};

TEST_F(WaylandBackend, OutputsGiveNamesLogicalLayoutAndStableIds) {
  auto listed = listWaylandOutputs();
  ASSERT_TRUE(std::holds_alternative<std::vector<WaylandOutput>>(listed));
  const auto& outputs = std::get<std::vector<WaylandOutput>>(listed);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_FALSE(outputs[0].name.empty());
  EXPECT_NE(outputs[0].name, outputs[1].name);
  // Two monitors side by side; the first where the session put it.
  std::vector<std::pair<int32_t, int32_t>> sizes;
  // The sizes are looked up in any order, since the listing need not begin with the larger
  // monitor.
  for (const auto& o : outputs) sizes.emplace_back(o.width, o.height);
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::make_pair(1920, 1080)), sizes.end());
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::make_pair(1280, 1024)), sizes.end());
  EXPECT_NE(outputs[0].x, outputs[1].x);
  const auto again = displays();
  ASSERT_EQ(again.size(), 2u);
  // The id is worked out from the output's name, so a second, separate listing must arrive at the
  // same id. Comparing index 0 with index 0 also requires both listings to keep one order.
  EXPECT_EQ(again[0].displayId, waylandDisplayId(outputs[0].name));
  EXPECT_EQ(again[0].frame.x, outputs[0].x);
  EXPECT_EQ(again[0].width, outputs[0].width);
}

TEST_F(WaylandBackend, ThePortalOffersMonitorsCursorModesAndRestoreTokens) {
  auto connected = portal::ScreenCastSession::connect();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<portal::ScreenCastSession>>(connected));
  const auto& caps = std::get<std::unique_ptr<portal::ScreenCastSession>>(connected)->capabilities();
  // Restore tokens came with version 4 of the ScreenCast interface; without them each start would
  // need the dialog, which nobody answers here.
  EXPECT_GE(caps.version, 4u);
  EXPECT_TRUE(caps.sourceTypes & portal::kMonitorSource);
  EXPECT_TRUE(caps.cursorModes & static_cast<uint32_t>(portal::CursorMode::Embedded));
}

TEST_F(WaylandBackend, ASeededTokenStartsWithoutADialogAndNamesTheGrantedMonitor) {
  for (size_t monitor = 0; monitor < 2; ++monitor) {
    auto connected = portal::ScreenCastSession::connect();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<portal::ScreenCastSession>>(connected));
    // The unique_ptr stays in connected, so the cast session lasts until the end of this pass, and
    // the next monitor gets a session of its own.
    auto& cast = *std::get<std::unique_ptr<portal::ScreenCastSession>>(connected);
    portal::ScreenCastRequest request;
    request.restoreToken = session->grantedTokens()[monitor];
    auto started = cast.start(request);
    ASSERT_TRUE(std::holds_alternative<portal::ScreenCastGrant>(started))
        << std::get<PlatformError>(started).message;
    const auto& grant = std::get<portal::ScreenCastGrant>(started);
    ASSERT_EQ(grant.streams.size(), 1u);
    EXPECT_EQ(grant.streams[0].sourceType, portal::kMonitorSource);
    EXPECT_TRUE(grant.restoreToken);
    // The grant is tied to a display through its position and size, so this also checks that the
    // portal's geometry agrees with the compositor's listing.
    const auto shown = matchGrantedDisplay(displays(), grant.streams[0].x, grant.streams[0].y, grant.streams[0].width,
                                           grant.streams[0].height);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width, monitor == 0 ? 1920 : 1280) << "monitor " << monitor;
    // The descriptor belongs to the caller, which has to close it.
    auto remote = cast.openPipeWireRemote();
    ASSERT_TRUE(std::holds_alternative<int>(remote));
    ::close(std::get<int>(remote));
  }
}

TEST_F(WaylandBackend, TheServiceChecksAndRequestsPermissionThroughTheStoredToken) {
  PortalCaptureService service(tokens());
  EXPECT_TRUE(service.hasScreenCaptureAccess());
  EXPECT_TRUE(service.requestScreenCaptureAccess());
  // The portal's newest token replaced the stored one.
  EXPECT_TRUE(tokens().load());
  session->storeRecorderToken("");
  // The same service object answered true above, so the check has to consult the store again
  // instead of keeping its first answer. Emptying the token comes last because both earlier calls
  // need it.
  EXPECT_FALSE(service.hasScreenCaptureAccess());
}

TEST_F(WaylandBackend, AStreamNeedsTheGrant) {
  PortalCaptureService service(tokens());
  // No chooseSource went before, so there is no grant to open a stream on, and the service throws
  // instead of returning null.
  EXPECT_THROW(service.createStream(ContentFilter{}, configurationOf(640, 480, 30), delegate_), PlatformException);
}

TEST_F(WaylandBackend, TheContentQueryListsTheOutputsAndNoWindows) {
  PortalCaptureService service(tokens());
  std::mutex mutex;
  std::condition_variable done;
  std::optional<ShareableContent> content;
  std::optional<PlatformError> error;
  bool called = false;
  // The callback may run on another thread, so it writes under the mutex. The separate flag marks
  // that it ran, whatever combination of content and error it was given.
  service.fetchContent(false, true, [&](std::optional<ShareableContent> c, std::optional<PlatformError> e) {
    std::lock_guard lock(mutex);
    content = std::move(c);
    error = std::move(e);
    called = true;
    done.notify_all();
  });
  // Locked only after fetchContent has returned: a callback made from inside that call would
  // otherwise wait for this thread's own lock.
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return called; }));
  ASSERT_FALSE(error) << error->message;
  ASSERT_TRUE(content);
  EXPECT_EQ(content->displays.size(), 2u);
  EXPECT_TRUE(content->windows.empty());
}

TEST_F(WaylandBackend, AMovingScreenGivesANewPictureAtEveryTick) {
  session->startAnimation();
  auto stream = makeStream(configurationOf(1920, 1080, 30));
  ASSERT_TRUE(stream);
  ASSERT_FALSE(start(*stream));
  ASSERT_TRUE(chosen_);
  EXPECT_EQ(chosen_->widthPoints, 1920);
  EXPECT_EQ(chosen_->displayId, displays().front().displayId);
  // Lets the stream settle first, so that the counts taken next leave out its start.
  ASSERT_TRUE(output_.waitForCompleteFrames(5));
  const int64_t samples0 = output_.samples(), distinct0 = output_.distinctFrames();
  // New pictures keep coming (the compositor's own rate decides how many: a compositor
  // without a GPU on two busy cores paints as few as 3 a second; the bench measures the
  // share), and samples never faster than one per tick at 30 per second. They are waited
  // for, since a busy machine brings them late.
  const auto waitStart = std::chrono::steady_clock::now();
  // Both targets are totals since the stream began, hence the added baselines. Eighteen samples at
  // 30 per second take about 0.6 s, so 20 s leaves ample room for a slow machine.
  ASSERT_TRUE(output_.waitForSamplesAndDistinct(samples0 + 18, distinct0 + 4, 20s));
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - waitStart;
  const int64_t samples = output_.samples() - samples0;
  // The limit is the 30 per second plus a tenth, and three samples for those at the edges of the
  // wait: after 2 s, at most 69 may have come.
  EXPECT_LE(static_cast<double>(samples), 33.0 * waited.count() + 3) << waited.count() << " s";
  auto image = output_.lastImage();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 1920);
  EXPECT_EQ(image->height(), 1080);
  // Opaque pixels, whatever the compositor left in the padding byte.
  EXPECT_EQ(image->bgra()[3], 0xFF);
  EXPECT_TRUE(stop(*stream));
  session->stopAnimation();
  // A stop that was asked for is answered through its completion and must not reach the delegate
  // as well.
  EXPECT_EQ(delegate_.stopCount(), 0u);
}

TEST_F(WaylandBackend, AStillScreenKeepsItsRateThroughRepeats) {
  // An earlier case that failed midway may have left the animation running in the shared session.
  session->stopAnimation();
  auto stream = makeStream(configurationOf(1920, 1080, 30));
  ASSERT_TRUE(stream);
  ASSERT_FALSE(start(*stream));
  ASSERT_TRUE(output_.waitForCompleteFrames(1));
  // Gives the last painted changes time to arrive before the baselines are taken.
  std::this_thread::sleep_for(300ms);
  const int64_t samples0 = output_.samples(), complete0 = output_.completeFrames();
  const int64_t distinct0 = output_.distinctFrames();
  // A Complete repeat of the same picture every 100 ms, and nothing in between: twenty of
  // them keep coming (a busy machine may bring them late, never sooner than the refresh).
  const auto waitStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(output_.waitForCompleteFrames(complete0 + 20, 20s));
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - waitStart;
  // Equal growth means that no sample without a complete picture came in between.
  EXPECT_EQ(output_.samples() - samples0, output_.completeFrames() - complete0);
  // Twenty repeats 100 ms apart take about 2 s, and 1.2 s allows for bunching. Repeats at every
  // tick of 30 per second would need only about 0.67 s and fail here.
  EXPECT_GE(waited.count(), 1.2) << "repeats came faster than the 100 ms refresh";
  // One new picture is tolerated, for a late repaint.
  EXPECT_LE(output_.distinctFrames() - distinct0, 1);
  EXPECT_TRUE(stop(*stream));
}

TEST_F(WaylandBackend, ACropIsCutFromTheMonitorAndScaledToTheFrame) {
  session->startAnimation();
  auto configuration = configurationOf(640, 480, 30);
  // Both rectangles are 4:3, so the picture shrinks by 0.8 each way: 800 to 640 and 600 to 480.
  configuration.sourceRect = Rect{100, 100, 800, 600};
  configuration.destinationRect = Rect{0, 0, 640, 480};
  auto stream = makeStream(configuration);
  ASSERT_TRUE(stream);
  ASSERT_FALSE(start(*stream));
  ASSERT_TRUE(chosen_);
  // The chosen source tells the crop's size on the monitor, not that of the scaled frame checked
  // below.
  EXPECT_EQ(chosen_->widthPoints, 800);
  EXPECT_EQ(chosen_->heightPoints, 600);
  ASSERT_TRUE(output_.waitForCompleteFrames(3));
  auto image = output_.lastImage();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 640);
  EXPECT_EQ(image->height(), 480);
  EXPECT_TRUE(stop(*stream));
  session->stopAnimation();
}

}  // namespace
}  // namespace vellmore
