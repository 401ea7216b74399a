// The Wayland backend's pure parts: the restore token's file, frame geometry, the match of
// a granted stream to an output, and display ids.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/stream/frame_geometry.h"
#include "platform/portal/portal_capture_service.h"
#include "platform/portal/restore_token_store.h"
#include "platform/wayland/wayland_outputs.h"

namespace vellmore {
namespace {

namespace fs = std::filesystem;
using stream::PixelRect;

// Gives each test a fresh directory of its own and removes it with all its content at scope end,
// so no token file carries over from one test to the next.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    // mkdtemp writes the chosen name over the X's, hence a writable array and not a pointer to a
    // literal. It creates the directory with mode 0700, which lets a test keep its token file
    // directly in it.
    char pattern[] = "/tmp/vellmore-token.XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TemporaryDirectory() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The permission bits alone: the mask drops the file type, so a directory of 040700 compares equal
// to 0700. If stat fails, the zeroed struct gives 0, which matches none of the expected modes.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(RestoreTokenStore, KeepsTheNewestTokenReadableByItsOwnerOnly) {
  TemporaryDirectory dir;
  // Neither "state" nor "vellmore-recorder" exists yet, so the first save has to create both
  // levels.
  const std::string path = dir.path() + "/state/vellmore-recorder/restore-token";
  RestoreTokenStore store(path);
  EXPECT_FALSE(store.load());
  // save returns an error that tests false on success, so EXPECT_FALSE and ASSERT_FALSE around it
  // mean "saved".
  ASSERT_FALSE(store.save("first-token"));
  EXPECT_EQ(store.load(), "first-token");
  ASSERT_FALSE(store.save("second-token"));
  EXPECT_EQ(store.load(), "second-token");
  // Checked after the second save, so the mode holds for a file that replaced an earlier one too.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.path() + "/state/vellmore-recorder"), 0700u);
  // Written through a temporary file that the rename consumed: nothing else is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() + "/state/vellmore-recorder"), fs::directory_iterator{}), 1);
  store.clear();
  EXPECT_FALSE(store.load());
}

// forKind derives a sibling path in the same folder, with "window-" put before the file name.
// Saving or clearing through one store must leave the other's file alone.
TEST(RestoreTokenStore, MonitorAndWindowGrantsAreKeptApart) {
  TemporaryDirectory dir;
  const RestoreTokenStore monitors(dir.path() + "/vellmore-recorder/restore-token");
  const RestoreTokenStore windows = monitors.forKind(GrantKind::Window);
  EXPECT_EQ(windows.path(), dir.path() + "/vellmore-recorder/window-restore-token");
  ASSERT_FALSE(monitors.save("monitor-token"));
  ASSERT_FALSE(windows.save("window-token"));
  EXPECT_EQ(monitors.load(), "monitor-token");
  EXPECT_EQ(windows.load(), "window-token");
  windows.clear();
  EXPECT_EQ(monitors.load(), "monitor-token");
}

// Whatever stands in the token's place, nothing is read or written through a link, nor in
// a folder another user could reach; the recording then goes on without a stored token.
TEST(RestoreTokenStore, NeverFollowsALinkNorUsesAnUnsafeFolder) {
  struct Case {
    const char* name;
    // Called when `elsewhere` already holds the planted token and `folder` does not exist yet; it
    // creates whatever stands in the folder's place.
    std::function<void(const std::string& folder, const std::string& elsewhere)> arrange;
    bool saves;  // a save succeeds (replacing what is there by a file of our own)
  };
  const Case cases[] = {
      {"the folder is a link to another directory",
       [](const std::string& folder, const std::string& elsewhere) { fs::create_directory_symlink(elsewhere, folder); },
       false},
      {"the file is a link to a file elsewhere",
       [](const std::string& folder, const std::string& elsewhere) {
         // The mode is set explicitly because create_directory's result depends on the umask. With
         // the folder at 0700, the link is the only thing out of order, and a save may replace it.
         fs::create_directory(folder);
         ::chmod(folder.c_str(), 0700);
         fs::create_symlink(elsewhere + "/restore-token", folder + "/restore-token");
       },
       true},
      {"the folder is open to others",
       [](const std::string& folder, const std::string&) {
         fs::create_directory(folder);
         ::chmod(folder.c_str(), 0755);
       },
       false},
      {"the folder is a regular file",
       [](const std::string& folder, const std::string&) { std::ofstream(folder) << "x"; }, false},
  };
  for (const auto& c : cases) {
    TemporaryDirectory dir;
    const std::string folder = dir.path() + "/vellmore-recorder", elsewhere = dir.path() + "/elsewhere";
    fs::create_directory(elsewhere);
    std::ofstream(elsewhere + "/restore-token") << "planted-token\n";
    c.arrange(folder, elsewhere);
    const RestoreTokenStore store(folder + "/restore-token");
    // In the two link cases, following the link would return "planted-token" here. In the other
    // two there is no token file to find.
    EXPECT_FALSE(store.load()) << c.name;
    EXPECT_EQ(!store.save("new-token"), c.saves) << c.name;
    // Cleared whether or not the save succeeded: through a linked folder, a careless removal would
    // delete the planted file, which the checks below would notice.
    store.clear();
    // The link's target is never read, written or removed.
    std::ifstream planted(elsewhere + "/restore-token");
    std::string text;
    std::getline(planted, text);
    EXPECT_EQ(text, "planted-token") << c.name;
    // Still one entry, so no temporary file was left behind in the link's target either.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator{}), 1) << c.name;
    // The clear above removed the saved file, so it is saved again. symlink_status looks at the
    // entry itself: a link to a regular file would not pass.
    if (c.saves) {
      ASSERT_FALSE(store.save("new-token")) << c.name;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder + "/restore-token"))) << c.name;
      EXPECT_EQ(store.load(), "new-token") << c.name;
    }
  }
}

// The folder has mode 0700 and a token in it before it is given away, so only its owner is wrong.
// Root could read the file regardless, which means the empty load comes from the store's own check
// and not from a denied open.
TEST(RestoreTokenStore, AFolderOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  TemporaryDirectory dir;
  const std::string folder = dir.path() + "/vellmore-recorder";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  std::ofstream(folder + "/restore-token") << "their-token\n";
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  const RestoreTokenStore store(folder + "/restore-token");
  EXPECT_FALSE(store.load());
  EXPECT_TRUE(store.save("new-token"));
}

// Each write truncates the file, and the temporary stream closes at the end of its statement, so
// the load that follows sees exactly that content. The last case shows that a trailing space is
// dropped from a valid token.
TEST(RestoreTokenStore, AnEmptyOrOversizedFileHoldsNoToken) {
  TemporaryDirectory dir;
  const std::string path = dir.path() + "/restore-token";
  std::ofstream(path) << "\n";
  EXPECT_FALSE(RestoreTokenStore(path).load());
  std::ofstream(path) << std::string(10000, 'a') << "\n";
  EXPECT_FALSE(RestoreTokenStore(path).load());
  // Bytes no portal token has (this one would not even pass as a D-Bus string).
  std::ofstream(path) << "bad\xff\x01token\n";
  EXPECT_FALSE(RestoreTokenStore(path).load());
  std::ofstream(path) << "9b1c2d3e-0000-4000-8000-000000000001 \n";
  EXPECT_EQ(RestoreTokenStore(path).load(), "9b1c2d3e-0000-4000-8000-000000000001");
}

TEST(RestoreTokenStore, AnUnwritableDirectoryIsAnErrorNotACrash) {
  TemporaryDirectory dir;
  // A regular file as a path component stops directory creation even for root, so the case does
  // not depend on who runs it.
  std::ofstream(dir.path() + "/file") << "x";
  // A path through a regular file cannot be created.
  auto error = RestoreTokenStore(dir.path() + "/file/vellmore-recorder/restore-token").save("t");
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("cannot create"), std::string::npos);
}

TEST(RestoreTokenStore, LivesUnderXdgStateHomeOrTheHomeDirectory) {
  const char* oldState = std::getenv("XDG_STATE_HOME");
  const char* oldHome = std::getenv("HOME");
  // Copied before the first setenv, since changing the environment may invalidate the pointers
  // getenv returned.
  const std::string savedState = oldState ? oldState : "", savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_STATE_HOME", "/var/state", 1);
  EXPECT_EQ(RestoreTokenStore::forCurrentUser().path(), "/var/state/vellmore-recorder/restore-token");
  // A relative XDG_STATE_HOME is ignored, as the base directory rules say.
  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  EXPECT_EQ(RestoreTokenStore::forCurrentUser().path(), "/home/someone/.local/state/vellmore-recorder/restore-token");
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(RestoreTokenStore::forCurrentUser().path(), "/home/someone/.local/state/vellmore-recorder/restore-token");
  // The variable is unset at this point, so it needs putting back only if it was set before.
  if (oldState) ::setenv("XDG_STATE_HOME", savedState.c_str(), 1);
  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
}

TEST(FrameGeometry, SourceRegionFollowsTheStreamCropAndTheRequestedRegion) {
  struct Case {
    const char* name;
    // In buffer pixels, while sourceRect is in logical points counted from this crop's corner, or
    // from the buffer's when there is none.
    std::optional<PixelRect> videoCrop;
    std::optional<Rect> sourceRect;
    // Sets the scale: the width of the crop, or of the whole buffer without one, over this value.
    // 1920 / 960 = 2 turns {100, 50, 400, 300} into {200, 100, 800, 600}; with the window's crop,
    // 640 / 640 = 1 leaves the region's 100 x 100 as it is.
    double logicalWidth;
    PixelRect expected;
  };
  const Case cases[] = {
      {"whole buffer", std::nullopt, std::nullopt, 1920, {0, 0, 1920, 1080}},
      {"crop in points at scale 1", std::nullopt, Rect{100, 50, 800, 600}, 1920, {100, 50, 800, 600}},
      {"crop at scale 2 (buffer twice the logical size)", std::nullopt, Rect{100, 50, 400, 300}, 960,
       {200, 100, 800, 600}},
      {"window stream's own crop", PixelRect{10, 20, 640, 480}, std::nullopt, 640, {10, 20, 640, 480}},
      {"region inside the window's crop", PixelRect{10, 20, 640, 480}, Rect{0, 0, 100, 100}, 640,
       {10, 20, 100, 100}},
      {"region partly outside is clipped", std::nullopt, Rect{1800, 1000, 400, 400}, 1920, {1800, 1000, 120, 80}},
      {"region wholly outside is empty", std::nullopt, Rect{3000, 0, 10, 10}, 1920, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stream::sourceRegion(1920, 1080, c.videoCrop, c.sourceRect, c.logicalWidth), c.expected) << c.name;
}

// The part of the region on the monitor keeps its place in the frame. {-100, -50, 400, 300} loses
// 100 columns and 50 rows, so source {0, 0, 300, 250} lands at {100, 50}. With 800 x 600 going to
// 400 x 300 the factor is 0.5, so the 320 columns left of 1920 - 1600 become 160.
TEST(FrameGeometry, ARegionKeepsItsSizeWithBlackBeyondTheMonitor) {
  struct Case {
    const char* name;
    std::optional<Rect> sourceRect;
    int32_t frameWidth, frameHeight;
    stream::Placement expected;
  };
  // A 1920 x 1080 monitor at scale 1.
  const Case cases[] = {
      {"inside: the region fills the frame", Rect{100, 50, 800, 600}, 800, 600, {{100, 50, 800, 600}, {0, 0, 800, 600}}},
      {"past the right and bottom edges", Rect{1800, 1000, 800, 600}, 800, 600,
       {{1800, 1000, 120, 80}, {0, 0, 120, 80}}},
      {"past the left and top edges", Rect{-100, -50, 400, 300}, 400, 300, {{0, 0, 300, 250}, {100, 50, 300, 250}}},
      {"past the edge, scaled to a smaller frame", Rect{1600, 0, 800, 600}, 400, 300,
       {{1600, 0, 320, 600}, {0, 0, 160, 300}}},
      {"wholly off the monitor", Rect{3000, 0, 100, 100}, 100, 100, {}},
      {"no region: the whole buffer fitted", std::nullopt, 960, 540, {{0, 0, 1920, 1080}, {0, 0, 960, 540}}},
  };
  for (const auto& c : cases) {
    const auto placed = stream::placeInFrame(1920, 1080, std::nullopt, c.sourceRect, 1920, c.frameWidth, c.frameHeight);
    EXPECT_EQ(placed.source, c.expected.source) << c.name;
    EXPECT_EQ(placed.destination, c.expected.destination) << c.name;
  }
  // A window stream's crop region, fitted (letterboxed) into the frame of its first size.
  const auto resized = stream::placeInFrame(1920, 1080, PixelRect{10, 20, 500, 250}, std::nullopt, 1920, 250, 250);
  EXPECT_EQ(resized.source, (PixelRect{10, 20, 500, 250}));
  // 500 x 250 halves to 250 x 125, which leaves 125 rows over; the offset 62.5 is rounded down to
  // 62.
  EXPECT_EQ(resized.destination, (PixelRect{0, 62, 250, 125}));
}

// The frame's size comes first, then the content's. The smaller of the two ratios wins: 1920 x
// 1200 into 1280 x 720 scales by 0.6 to 1152 x 720, with (1280 - 1152) / 2 = 64 on the left.
// Smaller content is enlarged, and a zero width gives an empty rectangle.
TEST(FrameGeometry, FitKeepsTheAspectAndCentres) {
  EXPECT_EQ(stream::fitDestination(1920, 1080, 1920, 1080), (PixelRect{0, 0, 1920, 1080}));
  EXPECT_EQ(stream::fitDestination(1920, 1080, 960, 540), (PixelRect{0, 0, 1920, 1080}));
  EXPECT_EQ(stream::fitDestination(1920, 1080, 1080, 1080), (PixelRect{420, 0, 1080, 1080}));
  EXPECT_EQ(stream::fitDestination(1280, 720, 1920, 1200), (PixelRect{64, 0, 1152, 720}));
  EXPECT_TRUE(stream::fitDestination(1920, 1080, 0, 1080).empty());
}

TEST(GrantedDisplay, MatchesTheStreamsPositionAndSizeToAnOutput) {
  // Displays 11 and 33 have the same size, so only the position tells them apart; 22 is the only
  // one of its size.
  const std::vector<CaptureDisplay> displays = {
      {11, 1920, 1080, Rect{0, 0, 1920, 1080}},
      {22, 1280, 1024, Rect{1920, 0, 1280, 1024}},
      {33, 1920, 1080, Rect{3200, 0, 1920, 1080}},
  };
  EXPECT_EQ(matchGrantedDisplay(displays, 1920, 0, 1280, 1024)->displayId, 22u);
  EXPECT_EQ(matchGrantedDisplay(displays, 3200, 0, 1920, 1080)->displayId, 33u);
  // No position (a portal that gives none): the first of that size.
  EXPECT_EQ(matchGrantedDisplay(displays, std::nullopt, std::nullopt, 1280, 1024)->displayId, 22u);
  // Nothing matches: the first display.
  EXPECT_EQ(matchGrantedDisplay(displays, 500, 500, 640, 480)->displayId, 11u);
  // With no displays there is nothing to fall back on, so the result is empty.
  EXPECT_FALSE(matchGrantedDisplay({}, 0, 0, 1, 1));
}

// The fixed value for "a" pins the algorithm: an id has to come out the same in another run or
// build, which comparing two calls within one process cannot show.
TEST(WaylandDisplayId, IsAStableNonZeroHashOfTheOutputName) {
  EXPECT_EQ(waylandDisplayId("Virtual-1"), waylandDisplayId("Virtual-1"));
  EXPECT_NE(waylandDisplayId("Virtual-1"), waylandDisplayId("Virtual-2"));
  EXPECT_NE(waylandDisplayId(""), 0u);
  // FNV-1a of "a".
  EXPECT_EQ(waylandDisplayId("a"), 0xe40c292cu);
}

}  // namespace
}  // namespace vellmore
