// How a Wayland capture ends when the session's services go away under it. Each case has
// a session of its own, since it takes part of it down.
#include <gtest/gtest.h>

#include <thread>

#include "platform/portal/portal_capture_service.h"
#include "support/wayland_session.h"
#include "wayland_capture_support.h"
#include "wayland_recorder_run.h"

namespace vellmore {
namespace {

using namespace std::chrono_literals;
using testing::Subprocess;
using testing::WaylandSession;

// output_ and delegate_ are handed to the stream, so they are declared before stream_ and
// destroyed after it.
class WaylandEndings : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<WaylandSession>();
    // The capture code runs inside this process, so it has to be directed to this case's session
    // before the first call that looks for a compositor or a portal.
    session_->applyToThisProcess();
    session_->storeRecorderToken(session_->grantedTokens().front());
  }
  void TearDown() override {
    // The stream goes first, while the session it captures from still exists.
    stream_.reset();
    session_.reset();
  }
  // Returns nothing because googletest's ASSERT macros need a void function.
  void startStream() {
    auto displays = waylandDisplays();
    ASSERT_TRUE(std::holds_alternative<std::vector<CaptureDisplay>>(displays));
    ShareableContent content;
    content.displays = std::get<std::vector<CaptureDisplay>>(displays);
    // The service ends with this function; stream_ alone carries the share on into the case.
    PortalCaptureService service(RestoreTokenStore(session_->recorderTokenPath()));
    SourceChoice choice = service.chooseSource(SourceRequest{}, content);
    ASSERT_TRUE(choice.source);
    stream_ = service.createStream(choice.source->filter, testing::configurationOf(1280, 720, 30), delegate_);
    ASSERT_FALSE(stream_->addOutput(output_, StreamOutputType::Screen));
    auto started = testing::waitFor([&](CaptureCompletion done) { stream_->startCapture(std::move(done)); });
    // The first check rules out a time-out, the next an error that the completion carried.
    ASSERT_TRUE(started);
    ASSERT_FALSE(*started) << (*started)->message;
    // A complete frame proves that the share is running, so what a case takes down next is a live
    // capture and not one still starting.
    ASSERT_TRUE(output_.waitForCompleteFrames(1));
  }

  std::unique_ptr<WaylandSession> session_;
  testing::CollectingOutput output_;
  testing::RecordingDelegate delegate_;
  std::shared_ptr<CaptureStream> stream_;
};

TEST_F(WaylandEndings, ThePortalClosingTheSessionEndsTheShareOnce) {
  startStream();
  // The portal's desktop backend goes away: the compositor closes the screencast session
  // it made for the portal, as when the user stops sharing.
  session_->stopPortalBackend();
  auto error = delegate_.waitForStop();
  ASSERT_TRUE(error) << "the stream did not notice the end of the share";
  EXPECT_EQ(error->message, "the screen share ended");
  // The samples stop, and a stop afterwards answers at once.
  std::this_thread::sleep_for(200ms);
  // Even a still screen repeats its picture every 100 ms, so a stream that was still alive would
  // add about three samples during the 300 ms between the two counts.
  const int64_t after = output_.samples();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(output_.samples(), after);
  EXPECT_TRUE(testing::waitFor([&](CaptureCompletion done) { stream_->stopCapture(std::move(done)); }, 5s));
  // Checked after the explicit stop, so neither the ending itself nor that stop may have produced
  // a second report.
  EXPECT_EQ(delegate_.stopCount(), 1u);
}

TEST_F(WaylandEndings, ThePortalGoingAwayEndsTheShare) {
  startStream();
  // Takes down the portal itself instead of its desktop backend; the stream has to report the same
  // message for both.
  session_->stopPortal();
  auto error = delegate_.waitForStop();
  ASSERT_TRUE(error) << "the stream did not notice the portal's end";
  EXPECT_EQ(error->message, "the screen share ended");
  EXPECT_TRUE(testing::waitFor([&](CaptureCompletion done) { stream_->stopCapture(std::move(done)); }, 5s));
}

TEST_F(WaylandEndings, PipeWireGoingAwayEndsTheShare) {
  startStream();
  session_->stopPipeWire();
  auto error = delegate_.waitForStop();
  ASSERT_TRUE(error) << "the stream did not notice PipeWire's end";
  // Only the service's name is looked for, which leaves the rest of the wording open.
  EXPECT_NE(error->message.find("PipeWire"), std::string::npos) << error->message;
  EXPECT_TRUE(testing::waitFor([&](CaptureCompletion done) { stream_->stopCapture(std::move(done)); }, 5s));
  EXPECT_EQ(delegate_.stopCount(), 1u);
}

TEST_F(WaylandEndings, AMissingPortalIsNamedByTheContentQuery) {
  // Stopped before the service is built, so the query meets a bus without a portal from the start.
  session_->stopPortal();
  PortalCaptureService service(RestoreTokenStore(session_->recorderTokenPath()));
  std::mutex mutex;
  std::condition_variable done;
  std::optional<PlatformError> error;
  bool called = false;
  service.fetchContent(false, true, [&](std::optional<ShareableContent>, std::optional<PlatformError> e) {
    std::lock_guard lock(mutex);
    error = std::move(e);
    called = true;
    done.notify_all();
  });
  // Locked after the call, so that a failure reported from inside fetchContent can take the mutex.
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return called; }));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message,
            "the desktop portal (org.freedesktop.portal.Desktop) is not running on the session bus");
  // SetUp stored a token, so a token alone does not count as access when no portal is there to
  // honour it.
  EXPECT_FALSE(service.hasScreenCaptureAccess());
}

TEST_F(WaylandEndings, ARecordingWhoseShareEndsStopsWithAPlayableFile) {
  const std::string output = session_->home() + "/ended.mp4";
  testing::RecorderRun run({"--output", output});
  run.expect("ready");
  run.expect("started");
  std::this_thread::sleep_for(1500ms);
  session_->stopPortalBackend();
  // The error line comes before "stopped", and the exit status is still 0: the share's end is
  // reported, yet the recording is finished as usual.
  const auto error = run.expect("error");
  EXPECT_EQ(error.value("code", ""), "stream-stopped");
  EXPECT_EQ(error.value("message", ""), "the screen share ended");
  const auto stopped = run.expect("stopped");
  EXPECT_EQ(run.expectEnd(), 0);
  const auto file = testing::probe(output);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->videoCodec, "h264");
  // About 1.5 s were recorded before the backend went; 1200 ms leaves 300 ms for the start and the
  // cut.
  EXPECT_GE(stopped.value("durationMs", 0), 1200);
  EXPECT_NEAR(file->durationSec, stopped.value("durationMs", 0) / 1000.0, 0.3);
}

TEST_F(WaylandEndings, ARecordingWithoutAPortalFailsWithPermissionNamingIt) {
  session_->stopPortal();
  testing::RecorderRun run({"--output", session_->home() + "/none.mp4"});
  // The stream never gets as far as in the case above, so no "stopped" line is expected and the
  // exit status is 1.
  const auto error = run.expect("error");
  EXPECT_EQ(error.value("code", ""), "permission");
  EXPECT_EQ(error.value("message", ""),
            "Screen recording permission is required. the desktop portal (org.freedesktop.portal.Desktop) is not "
            "running on the session bus");
  EXPECT_EQ(run.expectEnd(), 1);
  testing::RecorderRun check({"--check-permission"});
  // For a check, a missing portal is a plain "not granted" with status 0, not an error.
  EXPECT_FALSE(check.expect("permission").value("granted", true));
  EXPECT_EQ(check.expectEnd(), 0);
}

// A stand-in portal (fake_portal.py) on a session without the real one, for the answers a
// real portal gives only through its dialog.
class WaylandPortalAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    // False leaves the real portal out, so that the fake one can answer in its place. No monitor
    // is granted here, so the cases that need a stored token write one themselves.
    session_ = std::make_unique<WaylandSession>(WaylandSession::Options{{"1280x720"}, false});
    session_->applyToThisProcess();
  }
  void startPortal(std::vector<std::string> args) {
    args.insert(args.begin(), VELLMORE_FAKE_PORTAL_PATH);
    Subprocess::Options options;
    // Nothing is ever written to the fake portal; only its output is read.
    options.pipeStdin = false;
    portal_ = std::make_unique<Subprocess>(args, options);
    // Waits until the fake portal can answer, since a recorder started sooner could find none. It
    // also uses up this first line, so a case that reads on gets the lines about requests.
    ASSERT_EQ(portal_->readLine(20s), "ready");
  }
  void TearDown() override {
    // The fake portal is ended before the session it serves.
    portal_.reset();
    session_.reset();
  }
  std::unique_ptr<WaylandSession> session_;
  std::unique_ptr<Subprocess> portal_;
};

TEST_F(WaylandPortalAnswers, ARefusedDialogIsAPermissionErrorWithThePortalsReason) {
  // In the portal's protocol, response 1 means that the user cancelled, which the recorder words
  // as a refusal.
  startPortal({"--start-response", "1"});
  // Stored so that the last check has something to see disappear; with no token to begin with, it
  // would pass without any forgetting.
  session_->storeRecorderToken("00000000-0000-4000-8000-000000000000");
  testing::RecorderRun run({"--output", session_->home() + "/refused.mp4"});
  const auto error = run.expect("error");
  EXPECT_EQ(error.value("code", ""), "permission");
  EXPECT_EQ(error.value("message", ""),
            "Screen recording permission is required. the screen share was refused in the desktop portal's dialog "
            "(Start was cancelled)");
  EXPECT_EQ(run.expectEnd(), 1);
  // Asking again: refused, and the token that no longer stands for a grant is forgotten.
  testing::RecorderRun request({"--request-permission"});
  // A refusal is a valid answer to this request, so it arrives as granted false with status 0,
  // while the recording above ended with an error and status 1.
  EXPECT_FALSE(request.expect("permission").value("granted", true));
  EXPECT_EQ(request.expectEnd(), 0);
  EXPECT_FALSE(RestoreTokenStore(session_->recorderTokenPath()).load());
}

TEST_F(WaylandPortalAnswers, ATokenThePortalRefusesIsReplacedByTheDialogsGrant) {
  startPortal({"--start-response", "0"});
  session_->storeRecorderToken("damaged");
  testing::RecorderRun request({"--request-permission"});
  EXPECT_TRUE(request.expect("permission").value("granted", false));
  EXPECT_EQ(request.expectEnd(), 0);
  // Asked with the damaged token, refused, then asked again without one (the dialog).
  EXPECT_EQ(portal_->readLine(5s), "select damaged");
  // The dash stands for a request without a token. Reading the two lines in this order proves that
  // the stored token was tried before the dialog was called for.
  EXPECT_EQ(portal_->readLine(5s), "select -");
  // The token from the dialog's grant has overwritten the damaged one, so the next start can
  // restore it.
  EXPECT_EQ(RestoreTokenStore(session_->recorderTokenPath()).load(), "5d1c9a40-7e0b-4c1f-9a55-2b8f3e6d7c10");
}

TEST_F(WaylandPortalAnswers, APortalThatSharesNoWindowsHasNoWindowToRecord) {
  // Source types are a bit mask in which 1 is monitors alone, so the window bit is missing.
  startPortal({"--source-types", "1"});
  testing::RecorderRun run({"--window", "42", "--output", session_->home() + "/window.mp4"});
  const auto error = run.expect("error");
  // The window number need not exist: the answer is "no-window", not "permission", because no
  // window can be shared at all.
  EXPECT_EQ(error.value("code", ""), "no-window");
  EXPECT_EQ(run.expectEnd(), 1);
}

TEST_F(WaylandPortalAnswers, APortalFailureSaysItsResponse) {
  // Response 2 is an ending other than success or the user's cancelling. The code stays
  // "permission", but the message gives the number and does not speak of a refusal.
  startPortal({"--start-response", "2"});
  testing::RecorderRun run({"--output", session_->home() + "/failed.mp4"});
  const auto error = run.expect("error");
  EXPECT_EQ(error.value("code", ""), "permission");
  EXPECT_EQ(error.value("message", ""),
            "Screen recording permission is required. the desktop portal could not share the screen (Start ended "
            "with response 2)");
  EXPECT_EQ(run.expectEnd(), 1);
}

TEST_F(WaylandPortalAnswers, APortalWithoutScreenCastIsNamed) {
  startPortal({"--no-screencast"});
  // Listing needs no consent, yet it fails too, because the content query depends on the
  // ScreenCast interface. Its message lacks the sentence about the required permission that a
  // failed recording puts in front.
  testing::RecorderRun run({"--list"});
  const auto error = run.expect("error");
  EXPECT_EQ(error.value("code", ""), "permission");
  EXPECT_EQ(error.value("message", ""),
            "the desktop portal has no ScreenCast interface (org.freedesktop.portal.ScreenCast)");
  EXPECT_EQ(run.expectEnd(), 1);
}

}  // namespace
}  // namespace vellmore
