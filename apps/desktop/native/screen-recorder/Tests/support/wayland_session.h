#pragma once
// A private headless GNOME session for Wayland tests: its own runtime directory and home,
// a session bus of its own (no service activation: every process is started here and
// ended by its pid), PipeWire with WirePlumber and its PulseAudio server, mutter headless
// with virtual monitors, the permission store and the desktop portal with its GNOME
// backend. The screencast permission is seeded, so a start with the seeded token shows no
// dialog. One session per test binary is the intended use: it takes about a second to
// come up.
#include <sys/types.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vellmore::testing {

class WaylandSession {
 public:
  struct Options {
    // One "WIDTHxHEIGHT" per virtual monitor, laid out left to right.
    std::vector<std::string> monitors{"1920x1080"};
    // Without the portal (tests of a session that has none).
    bool withPortal = true;
    // gnome-shell --headless instead of bare mutter: the portal's dialog then lists windows
    // (it takes them from the shell). The shell also wants a system bus: it gets a private,
    // empty one.
    bool shell = false;
    // sway (headless, pixman renderer, as the unprivileged user nobody: it refuses root)
    // with xdg-desktop-portal-wlr instead of GNOME, sharing its output without a chooser.
    // `xdpwPreload` is the test fixture's DMA-BUF shim for xdpw (see its source).
    bool sway = false;
    std::string xdpwPreload{};
  };
  // Throws std::runtime_error, with the failing program's log, when the session cannot
  // come up.
  explicit WaylandSession(const Options& options);
  WaylandSession() : WaylandSession(Options{}) {}
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  // What a client of this session needs in its environment: runtime dir, home, state
  // home, session bus, Wayland display, desktop name; DISPLAY and PULSE_SERVER cleared.
  std::map<std::string, std::string> environment() const;
  // Puts environment() into this process's own environment (in-process backend tests).
  void applyToThisProcess() const;

  const std::string& runtimeDirectory() const { return runtimeDir_; }
  const std::string& home() const { return home_; }
  const std::string& busAddress() const { return busAddress_; }
  const std::string& waylandDisplay() const { return waylandDisplay_; }
  // The restore token the permission store grants without a dialog, one per monitor in
  // the order of Options::monitors (GNOME sessions only).
  const std::vector<std::string>& grantedTokens() const { return grantedTokens_; }
  // Where the recorder keeps its restore token under this session's home.
  std::string recorderTokenPath() const;
  // Writes `token` as the recorder's stored token (mode 0600, folder 0700), or removes it
  // when empty; `file` names the grant's file (the monitor grant by default).
  void storeRecorderToken(const std::string& token, const std::string& file = "restore-token") const;
  // Seeds the permission store with a grant of the window of this application id and title
  // (as GNOME's portal records one: the shell names a window without a desktop file
  // "window:N", N its window's sequence number from 1); the token that restores it.
  std::string seedWindowGrant(const std::string& appId, const std::string& title);

  // Input as a user gives it, through mutter's RemoteDesktop: "key:Escape", "click:X,Y"
  // (monitor pixels of the first monitor), "sleep:SECONDS". Throws when it fails.
  void sendInput(const std::vector<std::string>& steps) const;

  // Starts weston-simple-shm, which animates a window; ends it by its pid.
  void startAnimation();
  void stopAnimation();
  // Ends the portal (and its GNOME backend), as a session whose portal went away.
  void stopPortal();
  // Ends only the portal's GNOME backend: the compositor then closes the screencast
  // sessions it made for it, as when the user stops sharing.
  void stopPortalBackend();
  // Ends PipeWire (and its session manager and pulse server).
  void stopPipeWire();

  // Runs gdbus with these arguments on this session's bus; its stdout (throws on failure).
  std::string gdbus(const std::vector<std::string>& arguments) const;

 private:
  struct Process {
    std::string name;
    pid_t pid = -1;
    std::string logPath;
  };
  Process& spawn(const std::string& name, const std::vector<std::string>& argv);
  void end(Process& process);
  void endByName(const std::string& name);
  void waitForPath(const std::string& path, const Process& owner);
  void waitForInterface(const std::string& busName, const std::string& objectPath, const std::string& interfaceName,
                        const Process& owner);
  void leaveOverview(const Process& shell);
  void startSway(const Options& options);
  [[noreturn]] void failStart(const std::string& what, const Process& owner);
  void endBusPeersNotOurs();
  void tearDown();

  std::string runtimeDir_, home_, busAddress_, systemBusAddress_, waylandDisplay_, firstMonitor_, desktop_;
  std::vector<std::string> grantedTokens_;
  std::vector<std::unique_ptr<Process>> processes_;  // in start order; ended in reverse
};

// One session for every case of a test binary: brought up before the first case (and made
// this process's session), ended after the last. `slot` points at it in between.
//   WaylandSession* session = nullptr;
//   const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SharedWaylandSession(options, session));
class SharedWaylandSession final : public ::testing::Environment {
 public:
  SharedWaylandSession(WaylandSession::Options options, WaylandSession*& slot)
      : options_(std::move(options)), slot_(slot) {}
  void SetUp() override {
    session_ = std::make_unique<WaylandSession>(options_);
    session_->applyToThisProcess();
    slot_ = session_.get();
  }
  void TearDown() override {
    slot_ = nullptr;
    session_.reset();
  }

 private:
  WaylandSession::Options options_;
  WaylandSession*& slot_;
  std::unique_ptr<WaylandSession> session_;
};

}  // namespace vellmore::testing
