/*
 * Brings up a private desktop session in a temporary directory: its own D-Bus, PipeWire, a
 * headless compositor (mutter, gnome-shell or sway) and, for screen casts, the portals. Each step
 * starts a daemon with spawn and waits until its socket or D-Bus interface appears, because later
 * daemons depend on earlier ones; a failed wait throws with the end of that daemon's log.
 * environment() describes the session to the programs run in it. processes_ records the daemons in
 * starting order and tearDown ends them in reverse, then removes the directory.
 */
#include "support/wayland_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/subprocess.h"

extern char** environ;

namespace vellmore::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Applies to each wait separately, not to the start of the whole session.
constexpr auto kStartTimeout = 30s;

// A random version-4 UUID: the portal takes only UUIDs as restore tokens.
std::string randomToken() {
  std::random_device device;
  std::mt19937_64 random(device());
  const uint64_t high = random(), low = random();
  char text[40];
  // The fixed 4 is the version digit, and 0x8000 over 14 random bits makes the fourth group start
  // with 8, 9, a or b: bits 0x3FFF give bfff. The text is 36 characters and its terminator, within
  // the 40.
  std::snprintf(text, sizeof text, "%08llx-%04llx-4%03llx-%04llx-%012llx",
                static_cast<unsigned long long>(high >> 32), static_cast<unsigned long long>((high >> 16) & 0xFFFF),
                static_cast<unsigned long long>(high & 0xFFF), static_cast<unsigned long long>(0x8000 | ((low >> 48) & 0x3FFF)),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  return text;
}

std::string readTail(const std::string& path, size_t maxBytes = 4000) {
  // A log that cannot be opened gives an empty text, so an error report can still be built.
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > maxBytes ? text.substr(text.size() - maxBytes) : text;
}

// 'Z' (zombie) or 'X' count as ended, as does a pid that is gone.
bool hasEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // taken. In "42 (a) b) S 1" the state S is two characters after it.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

// Ends `pid` (SIGTERM, then SIGKILL after 3 s) and reaps it when it is our child.
void endPid(pid_t pid) {
  // Ended processes carry pid -1, and kill with -1 or 0 would signal many processes instead of
  // one.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    int status = 0;
    // Gives the pid once our child has ended and is reaped, 0 while it runs, and a negative value
    // when it is not our child; only then must /proc tell whether it has gone.
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return;
    if (reaped < 0 && hasEnded(pid)) return;  // not our child: a zombie or gone is enough
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  // For our child this blocks until SIGKILL has taken effect. For any other process it fails at
  // once, and the loop below watches it for up to 300 x 10 ms = 3 s.
  if (waitpid(pid, &status, 0) == pid) return;
  for (int i = 0; i < 300 && !hasEnded(pid); ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace

WaylandSession::WaylandSession(const Options& options) {
  // Orphans of our children (should any program fork a helper) come to us to be reaped.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  char pattern[] = "/tmp/vellmore-wayland.XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  runtimeDir_ = pattern;
  ::chmod(runtimeDir_.c_str(), 0700);
  home_ = runtimeDir_ + "/home";
  fs::create_directories(home_);
  fs::create_directories(runtimeDir_ + "/services");  // empty: nothing is activated
  busAddress_ = "unix:path=" + runtimeDir_ + "/bus";
  // The name mutter is told to use. With sway it only marks that the real name is not known yet.
  waylandDisplay_ = "wayland-test";
  desktop_ = options.sway ? "sway" : "GNOME";
  try {
    {
      // The inner block closes the file, so the text is on disk before the daemon reads it.
      std::ofstream config(runtimeDir_ + "/bus.conf");
      config << "<busconfig><type>session</type><keep_umask/><listen>" << busAddress_
             << "</listen><auth>EXTERNAL</auth><servicedir>" << runtimeDir_ << "/services</servicedir>"
             << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    // Has to be the first process: endBusPeersNotOurs takes processes_.front() for this bus.
    // --nofork keeps the daemon under the pid that spawn recorded.
    auto& bus = spawn("dbus-daemon", {"dbus-daemon", "--config-file=" + runtimeDir_ + "/bus.conf", "--nofork"});
    waitForPath(runtimeDir_ + "/bus", bus);
    if (options.shell) {
      // The shell looks at the machine's seats and would crash without a system bus; it
      // gets a private one, never the machine's.
      systemBusAddress_ = "unix:path=" + runtimeDir_ + "/system_bus";
      {
        std::ofstream config(runtimeDir_ + "/system_bus.conf");
        config << "<busconfig><type>system</type><keep_umask/><listen>" << systemBusAddress_
               << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
               << "</policy></busconfig>\n";
      }
      // Named differently from the session bus, because tearDown looks for "dbus-daemon" to know
      // when to clear up that bus.
      auto& systemBus =
          spawn("dbus-daemon-system", {"dbus-daemon", "--config-file=" + runtimeDir_ + "/system_bus.conf", "--nofork"});
      waitForPath(runtimeDir_ + "/system_bus", systemBus);
    }
    // wireplumber and pipewire-pulse are clients of PipeWire, so its socket must exist before they
    // start.
    auto& pipewire = spawn("pipewire", {"pipewire"});
    waitForPath(runtimeDir_ + "/pipewire-0", pipewire);
    spawn("wireplumber", {"wireplumber"});
    auto& pulse = spawn("pipewire-pulse", {"pipewire-pulse"});
    // These references stay good while more processes are added, since each Process is allocated
    // on its own and processes_ holds only the pointer.
    auto& store = spawn("xdg-permission-store", {"/usr/libexec/xdg-permission-store", "--replace"});
    if (options.sway) {
      waitForPath(runtimeDir_ + "/pulse/native", pulse);
      startSway(options);
      // Leaves out all that follows: the mutter steps and the seeded grants, which are in GNOME's
      // format. grantedTokens_ gets nothing here.
      return;
    }
    std::vector<std::string> mutterArgs = {options.shell ? "gnome-shell" : "mutter", "--headless", "--wayland",
                                           "--no-x11", "--wayland-display=" + waylandDisplay_};
    // sendInput passes this size on to its script; the default applies when no monitor is asked
    // for.
    firstMonitor_ = options.monitors.empty() ? "1920x1080" : options.monitors.front();
    for (const auto& monitor : options.monitors) {
      mutterArgs.push_back("--virtual-monitor");
      mutterArgs.push_back(monitor);
    }
    auto& mutter = spawn("mutter", mutterArgs);
    // The store must answer before the grants below are written to it.
    waitForInterface("org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
                     "org.freedesktop.impl.portal.PermissionStore", store);
    waitForInterface("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
                     mutter);
    waitForPath(runtimeDir_ + "/pulse/native", pulse);
    if (options.withPortal) {
      // The services folder is empty, so D-Bus cannot start the backend on demand; it has to be up
      // before the portal that uses it.
      auto& backend = spawn("xdg-desktop-portal-gnome", {"/usr/libexec/xdg-desktop-portal-gnome"});
      // The backend exports its ScreenCast interface a moment after it takes its name.
      waitForInterface("org.freedesktop.impl.portal.desktop.gnome", "/org/freedesktop/portal/desktop",
                       "org.freedesktop.impl.portal.ScreenCast", backend);
      auto& portal = spawn("xdg-desktop-portal", {"/usr/libexec/xdg-desktop-portal"});
      waitForInterface("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                       "org.freedesktop.portal.ScreenCast", portal);
    }
    // Only after the portals are up, and only for the shell, since plain mutter has no overview.
    if (options.shell) leaveOverview(mutter);
    // Seed one grant per monitor: a restore token that GNOME's portal honours without its
    // dialog. Virtual monitors are named by their index.
    for (size_t i = 0; i < options.monitors.size(); ++i) {
      const std::string token = randomToken();
      char index[8];
      // Two hex digits at least: monitor 0 becomes 0x00 and monitor 10 becomes 0x0a.
      std::snprintf(index, sizeof index, "0x%02zx", i);
      // Writes an entry to the "screencast" table under the token, with permission "yes" for the
      // empty app id. In the data, `uint32 1` marks a monitor; seedWindowGrant writes 2 for a
      // window.
      gdbus({"call", "--dest", "org.freedesktop.impl.portal.PermissionStore", "--object-path",
             "/org/freedesktop/impl/portal/PermissionStore", "--method",
             "org.freedesktop.impl.portal.PermissionStore.Set", "screencast", "true", token, "{'': ['yes']}",
             std::string("<('GNOME', uint32 1, <(int64 0, int64 0, [(uint32 0, uint32 1, "
                         "<'MetaVendor:MetaVirtualMonitor:") +
                 index + "'>)])>)>"});
      grantedTokens_.push_back(token);
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so the daemons started so far must be
    // ended here.
    tearDown();
    throw;
  }
}

WaylandSession::~WaylandSession() { tearDown(); }

std::map<std::string, std::string> WaylandSession::environment() const {
  // An empty value means the variable should not exist: spawn leaves it out and applyToThisProcess
  // unsets it, while runCommand passes it as an empty string. The map is built anew on each call,
  // so it follows waylandDisplay_ when startSway learns the real name.
  std::map<std::string, std::string> variables = {
      {"XDG_RUNTIME_DIR", runtimeDir_},
      {"HOME", home_},
      {"XDG_STATE_HOME", home_ + "/.local/state"},
      {"XDG_CONFIG_HOME", home_ + "/.config"},
      {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
      {"WAYLAND_DISPLAY", waylandDisplay_},
      {"XDG_CURRENT_DESKTOP", desktop_},
      {"XDG_SESSION_TYPE", "wayland"},
      {"GSETTINGS_BACKEND", "memory"},
      {"NO_AT_BRIDGE", "1"},
      {"GTK_A11Y", "none"},
      {"DISPLAY", ""},
      {"PULSE_SERVER", ""},
  };
  // Set only with the shell, which is the one case that has a private system bus.
  if (!systemBusAddress_.empty()) variables["DBUS_SYSTEM_BUS_ADDRESS"] = systemBusAddress_;
  return variables;
}

// Changes the whole process's environment, which is not thread-safe in C: call it before other
// threads read variables. Programs started later inherit it, and nothing here restores the old
// values.
void WaylandSession::applyToThisProcess() const {
  for (const auto& [key, value] : environment()) {
    if (value.empty())
      ::unsetenv(key.c_str());
    else
      ::setenv(key.c_str(), value.c_str(), 1);
  }
}

// Lies under the XDG_STATE_HOME that environment() gives out.
std::string WaylandSession::recorderTokenPath() const { return home_ + "/.local/state/vellmore-recorder/restore-token"; }

void WaylandSession::storeRecorderToken(const std::string& token, const std::string& file) const {
  // Only the folder of the usual token path is kept; `file` names the file in it.
  const std::string path = (fs::path(recorderTokenPath()).parent_path() / file).string();
  // An empty token removes the file, and one that does not exist is no error.
  if (token.empty()) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return;
  }
  // The recorder takes tokens only from a folder of its user with mode 0700.
  fs::create_directories(fs::path(path).parent_path());
  ::chmod(fs::path(path).parent_path().c_str(), 0700);
  {
    // The block closes the file, so the token is written out before its mode is set.
    std::ofstream out(path, std::ios::trunc);
    out << token << "\n";
  }
  ::chmod(path.c_str(), 0600);
}

std::string WaylandSession::seedWindowGrant(const std::string& appId, const std::string& title) {
  const std::string token = randomToken();
  // Makes a GVariant text string. Without the backslashes a quote in a window title would end the
  // string early: it's becomes 'it\'s'.
  auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  };
  // Same call as for the monitors, but with source type 2 and a pair of app id and title in place
  // of the monitor's name.
  gdbus({"call", "--dest", "org.freedesktop.impl.portal.PermissionStore", "--object-path",
         "/org/freedesktop/impl/portal/PermissionStore", "--method", "org.freedesktop.impl.portal.PermissionStore.Set",
         "screencast", "true", token, "{'': ['yes']}",
         "<('GNOME', uint32 1, <(int64 0, int64 0, [(uint32 0, uint32 2, <(" + quoted(appId) + ", " + quoted(title) +
             ")>)])>)>"});
  return token;
}

void WaylandSession::startSway(const Options& options) {
  // sway refuses root: it runs as nobody, who must own the runtime directory it puts its
  // socket in (root's own programs still reach everything there).
  constexpr uid_t kNobody = 65534;
  // Must happen before sway starts, and only a privileged process may give a directory away, so
  // these sessions need root.
  if (::chown(runtimeDir_.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("cannot hand the runtime directory to nobody");
  const std::string size = options.monitors.empty() ? "1280x720" : options.monitors.front();
  fs::create_directories(home_ + "/.config/xdg-desktop-portal-wlr");
  {
    std::ofstream config(runtimeDir_ + "/sway.conf");
    config << "xwayland disable\noutput HEADLESS-1 resolution " << size << "\n";
  }
  {
    std::ofstream config(home_ + "/.config/xdg-desktop-portal-wlr/config");
    // With no chooser the backend takes the named output without asking, which is why no grant is
    // needed. The name must match the output configured for sway above.
    config << "[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n";
  }
  // setpriv and env each replace themselves with the next program, so the recorded pid ends up
  // being sway's own.
  auto& sway = spawn("sway", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                              "WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1", "sway", "-c",
                              runtimeDir_ + "/sway.conf"});
  // sway names its socket itself: the first wayland-N of this private directory.
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // Runs until the constructor's placeholder name has been replaced by one found on disk.
  while (waylandDisplay_.empty() || waylandDisplay_ == "wayland-test") {
    for (const auto& entry : fs::directory_iterator(runtimeDir_)) {
      const std::string name = entry.path().filename().string();
      // The dot test leaves out lock files such as wayland-1.lock, and the socket test leaves out
      // anything else with that prefix.
      if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos && fs::is_socket(entry.status()))
        waylandDisplay_ = name;
    }
    if (hasEnded(sway.pid)) failStart("sway ended", sway);
    if (std::chrono::steady_clock::now() >= deadline) failStart("sway's socket did not appear", sway);
    std::this_thread::sleep_for(50ms);
  }
  std::vector<std::string> xdpw = {"/usr/libexec/xdg-desktop-portal-wlr"};
  // Gives "env LD_PRELOAD=... xdg-desktop-portal-wlr", so the library is loaded into this backend
  // and not into the other daemons.
  if (!options.xdpwPreload.empty()) xdpw.insert(xdpw.begin(), {"env", "LD_PRELOAD=" + options.xdpwPreload});
  // Comes after the loop above because spawn reads environment() now, and the backend needs the
  // real socket name to reach sway.
  auto& backend = spawn("xdg-desktop-portal-wlr", xdpw);
  waitForInterface("org.freedesktop.impl.portal.desktop.wlr", "/org/freedesktop/portal/desktop",
                   "org.freedesktop.impl.portal.ScreenCast", backend);
  auto& portal = spawn("xdg-desktop-portal", {"/usr/libexec/xdg-desktop-portal"});
  waitForInterface("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                   "org.freedesktop.portal.ScreenCast", portal);
}

// The shell starts in its overview, where a dialog is not where it will be: it is closed
// once it has opened (or did not within a few seconds), and found closed.
void WaylandSession::leaveOverview(const Process& shell) {
  // The property can be read only once the shell has its interface on the bus.
  waitForInterface("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", shell);
  auto overviewActive = [&] {
    const auto reply = runCommand({"gdbus", "call", "--address", busAddress_, "--dest", "org.gnome.Shell",
                                   "--object-path", "/org/gnome/Shell", "--method",
                                   "org.freedesktop.DBus.Properties.Get", "org.gnome.Shell", "OverviewActive"},
                                  environment());
    // A failed call counts as "not active", the same as a reply of false.
    return reply.status == 0 && reply.out.find("true") != std::string::npos;
  };
  // Waits for the opening first, since a read of "closed" before it would prove nothing. After 5 s
  // the shell is taken not to open it.
  const auto opened = std::chrono::steady_clock::now() + 5s;
  while (!overviewActive() && std::chrono::steady_clock::now() < opened) std::this_thread::sleep_for(100ms);
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  int closedReads = 0;
  // Asks for five closed reads in a row, 200 ms apart, so about a second of rest. One open read
  // sets the count back to 0 and requests the closing again.
  while (closedReads < 5) {
    if (overviewActive()) {
      closedReads = 0;
      runCommand({"gdbus", "call", "--address", busAddress_, "--dest", "org.gnome.Shell", "--object-path",
                  "/org/gnome/Shell", "--method", "org.freedesktop.DBus.Properties.Set", "org.gnome.Shell",
                  "OverviewActive", "<false>"},
                 environment());
    } else {
      ++closedReads;
    }
    // Also stops a shell that keeps reopening its overview, which would reset the count forever.
    if (std::chrono::steady_clock::now() >= deadline) failStart("the shell's overview did not close", shell);
    std::this_thread::sleep_for(200ms);
  }
}

void WaylandSession::sendInput(const std::vector<std::string>& steps) const {
  // The script is looked up beside this source file through __FILE__, so the source tree must
  // still be in place when the tests run.
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   (fs::path(__FILE__).parent_path() / "wayland_session_input.py").string(),
                                   "--size", firstMonitor_};
  argv.insert(argv.end(), steps.begin(), steps.end());
  const auto result = runCommand(argv, environment());
  if (result.status != 0) throw std::runtime_error("the session's input failed: " + result.out);
}

void WaylandSession::startAnimation() {
  // Ends an earlier one first, so that at most one animation runs.
  stopAnimation();
  spawn("weston-simple-shm", {"weston-simple-shm"});
  // It draws as soon as it is mapped; give the compositor a moment to show it.
  std::this_thread::sleep_for(300ms);
}

void WaylandSession::stopAnimation() { endByName("weston-simple-shm"); }

void WaylandSession::stopPortal() {
  // The portal goes before its backend, so it is not left running without one. Names that are not
  // running are passed over.
  endByName("xdg-desktop-portal");
  endByName("xdg-desktop-portal-gnome");
}

void WaylandSession::stopPortalBackend() { endByName("xdg-desktop-portal-gnome"); }

void WaylandSession::stopPipeWire() {
  // The clients go first and the PipeWire server last, the reverse of how they were started.
  endByName("pipewire-pulse");
  endByName("wireplumber");
  endByName("pipewire");
}

std::string WaylandSession::gdbus(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv = {"gdbus"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // gdbus takes the bus from --address for every command it has.
  argv.insert(argv.begin() + 2, {"--address", busAddress_});
  const auto result = runCommand(argv, environment());
  // Throws on any failure, so during construction a refused grant ends the whole start.
  if (result.status != 0) throw std::runtime_error("gdbus " + arguments.front() + " failed");
  return result.out;
}

WaylandSession::Process& WaylandSession::spawn(const std::string& name, const std::vector<std::string>& argv) {
  auto process = std::make_unique<Process>();
  process->name = name;
  // The count keeps logs apart when a name is started twice, as each startAnimation does.
  process->logPath = runtimeDir_ + "/" + name + "." + std::to_string(processes_.size()) + ".log";
  std::vector<std::string> envStrings;
  const auto env = environment();
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    // Drops inherited variables that environment() names, including those with an empty value.
    // Since the loop below adds only non-empty ones, DISPLAY is truly absent in the child.
    if (!env.count(entry.substr(0, entry.find('=')))) envStrings.push_back(entry);
  }
  for (const auto& [key, value] : env)
    if (!value.empty()) envStrings.push_back(key + "=" + value);
  std::vector<char*> envp, args;
  // Filled once the strings are final, and before the fork, so the child only has to make system
  // calls.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);
  const int log = ::open(process->logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A test that crashes must not leave its session behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int devnull = ::open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // Output and errors share one log, which failStart quotes. The copies made by dup2 stay open
    // across exec although `log` itself is close-on-exec.
    dup2(log, 1);
    dup2(log, 2);
    // Keeps a long-lived daemon from holding the test's own files and pipes open.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::signal(SIGPIPE, SIG_DFL);
    execvpe(args[0], args.data(), envp.data());
    // A program that cannot be started shows up as a child that has ended, which the waiting
    // functions notice through hasEnded.
    _exit(127);
  }
  if (log >= 0) ::close(log);
  process->pid = pid;
  processes_.push_back(std::move(process));
  return *processes_.back();
}

void WaylandSession::end(Process& process) {
  endPid(process.pid);
  // Marks it as ended: the system may reuse the number, and endByName and tearDown skip such
  // entries. The entry itself stays, so log numbers keep rising.
  process.pid = -1;
}

void WaylandSession::endByName(const std::string& name) {
  for (auto& process : processes_)
    if (process->name == name && process->pid > 0) end(*process);
}

void WaylandSession::failStart(const std::string& what, const Process& owner) {
  // Never returns. The log is copied into the message here because tearDown deletes the file
  // before the caller sees the exception.
  throw std::runtime_error("the Wayland test session did not come up: " + what + "\n--- " + owner.name + " log:\n" +
                           readTail(owner.logPath));
}

void WaylandSession::waitForPath(const std::string& path, const Process& owner) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!fs::exists(path)) {
    // Fails as soon as the owner has died instead of sitting out the time limit.
    if (hasEnded(owner.pid)) failStart(owner.name + " ended", owner);
    if (std::chrono::steady_clock::now() >= deadline) failStart(path + " did not appear", owner);
    std::this_thread::sleep_for(20ms);
  }
}

void WaylandSession::waitForInterface(const std::string& busName, const std::string& objectPath,
                                      const std::string& interfaceName, const Process& owner) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    const auto result = runCommand(
        {"gdbus", "introspect", "--address", busAddress_, "--dest", busName, "--object-path", objectPath}, environment());
    // The space at the end makes the match exact: org.gnome.Shell is not found in "interface
    // org.gnome.Shell.Extensions {". Waiting for the interface, not just the bus name, covers
    // programs that export it later.
    if (result.status == 0 && result.out.find("interface " + interfaceName + " ") != std::string::npos) return;
    if (hasEnded(owner.pid)) failStart(owner.name + " ended", owner);
    if (std::chrono::steady_clock::now() >= deadline) failStart(interfaceName + " did not appear", owner);
    std::this_thread::sleep_for(50ms);
  }
}

// Every connection on our bus belongs to a process started here; should a program have
// left a helper of its own on the bus anyway, it is found by its connection's pid.
void WaylandSession::endBusPeersNotOurs() {
  // The bus itself must still run, since it is asked who is connected.
  if (processes_.empty() || processes_.front()->pid <= 0) return;
  const auto names = runCommand({"gdbus", "call", "--address", busAddress_, "--dest", "org.freedesktop.DBus",
                                 "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"},
                                environment());
  if (names.status != 0) return;
  // Matches unique names such as ':1.5', which each connection has exactly one of; names like
  // org.gnome.Shell would only repeat the same connections.
  const std::regex uniqueName("':[0-9.]+'");
  for (auto it = std::sregex_iterator(names.out.begin(), names.out.end(), uniqueName); it != std::sregex_iterator();
       ++it) {
    const std::string name = it->str().substr(1, it->str().size() - 2);
    const auto reply = runCommand({"gdbus", "call", "--address", busAddress_, "--dest", "org.freedesktop.DBus",
                                   "--object-path", "/org/freedesktop/DBus", "--method",
                                   "org.freedesktop.DBus.GetConnectionUnixProcessID", name},
                                  environment());
    std::smatch number;
    // A connection may have closed since the list was made, as that of the listing command itself
    // has; it is passed over.
    if (reply.status != 0 || !std::regex_search(reply.out, number, std::regex("uint32 ([0-9]+)"))) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(number[1]));
    // The test process may be connected to the bus too and must not end itself.
    bool ours = pid == ::getpid();
    for (const auto& process : processes_) ours = ours || process->pid == pid;
    if (!ours) endPid(pid);
  }
}

void WaylandSession::tearDown() {
  // Clients and portals first, the bus last, so nothing is activated or left waiting.
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
    // Done just before the bus goes, when the processes started after it have ended and it can
    // still answer.
    if ((*it)->name == "dbus-daemon") endBusPeersNotOurs();
    if ((*it)->pid > 0) end(**it);
  }
  processes_.clear();
  if (!runtimeDir_.empty()) {
    std::error_code ignored;
    fs::remove_all(runtimeDir_, ignored);
    // With the path and the list cleared, calling this again does nothing.
    runtimeDir_.clear();
  }
}

}  // namespace vellmore::testing
