// The Linux platform: the capture backend that serves this session (its capture service,
// window list and mouse buttons), /proc for running applications, FFmpeg for the MP4 writer.
// Every service is made on its first use, behind a small forwarding object, so --help and
// argument errors never open the display.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/capture_backend.h"
#include "platform/ffmpeg/ffmpeg_writer.h"
#include "platform/linux/proc_running_applications.h"
#include "platform/platform.h"

namespace vellmore {
namespace {

// One service, made by `make` on the first get() from any thread, then kept for good.
template <class Service>
class LazyService {
 public:
  // Only stores the function, so building a service object at startup opens nothing.
  explicit LazyService(std::function<std::unique_ptr<Service>()> make) : make_(std::move(make)) {}
  Service& get() {
    // Threads that arrive during the first call wait for it to finish. If make_ throws, the
    // exception reaches the caller and the flag stays unset, so the next get() tries again. make_
    // must return an object, as the result is dereferenced without a check.
    std::call_once(once_, [this] { service_ = make_(); });
    return *service_;
  }

 private:
  std::function<std::unique_ptr<Service>()> make_;
  std::once_flag once_;
  std::unique_ptr<Service> service_;
};

class LazyCaptureService final : public CaptureService {
 public:
  explicit LazyCaptureService(std::function<std::unique_ptr<CaptureService>()> make) : real_(std::move(make)) {}
  void fetchContent(bool excludeDesktopWindows, bool onScreenWindowsOnly, ContentCompletion completion) override {
    real_.get().fetchContent(excludeDesktopWindows, onScreenWindowsOnly, std::move(completion));
  }
  bool hasScreenCaptureAccess() override { return real_.get().hasScreenCaptureAccess(); }
  bool requestScreenCaptureAccess() override { return real_.get().requestScreenCaptureAccess(); }
  // The base class has its own chooseSource, which UnavailableCaptureService relies on. Without
  // this forward the code would still compile, but the backend's version would never be reached.
  SourceChoice chooseSource(const SourceRequest& request, const ShareableContent& content) override {
    return real_.get().chooseSource(request, content);
  }
  std::shared_ptr<CaptureStream> createStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                              StreamDelegate& delegate) override {
    return real_.get().createStream(filter, configuration, delegate);
  }

 private:
  LazyService<CaptureService> real_;
};

// Either query makes the real window server if it is the first one to need it.
class LazyWindowServer final : public WindowServer {
 public:
  explicit LazyWindowServer(std::function<std::unique_ptr<WindowServer>()> make) : real_(std::move(make)) {}
  std::optional<std::vector<WindowListEntry>> windowList(uint32_t options, uint32_t relativeToWindow) override {
    return real_.get().windowList(options, relativeToWindow);
  }
  std::optional<DisplayMode> displayMode(uint32_t displayId) override { return real_.get().displayMode(displayId); }

 private:
  LazyService<WindowServer> real_;
};

class LazyInputState final : public InputState {
 public:
  explicit LazyInputState(std::function<std::unique_ptr<InputState>()> make) : real_(std::move(make)) {}
  double secondsSinceLastPress(MouseEventType type) override { return real_.get().secondsSinceLastPress(type); }
  // The base version ignores the listener, so this forward is needed for a backend to receive it.
  // Setting a listener counts as first use and makes the real input state.
  void setPressListener(PressListener listener) override { real_.get().setPressListener(std::move(listener)); }

 private:
  LazyService<InputState> real_;
};

// An exception from the real factory passes through to the caller of createWriter unchanged.
class LazyWriterFactory final : public MediaWriterFactory {
 public:
  explicit LazyWriterFactory(std::function<std::unique_ptr<MediaWriterFactory>()> make) : real_(std::move(make)) {}
  std::shared_ptr<MediaWriter> createWriter(const std::string& path, FileType fileType) override {
    return real_.get().createWriter(path, fileType);
  }

 private:
  LazyService<MediaWriterFactory> real_;
};

// The session no backend serves: every query fails with the same message, nothing is
// allowed, and no stream can be made.
class UnavailableCaptureService final : public CaptureService {
 public:
  explicit UnavailableCaptureService(std::string message) : message_(std::move(message)) {}
  void fetchContent(bool, bool, ContentCompletion completion) override {
    // The completion runs on the calling thread, before fetchContent returns, so a caller must not
    // hold a lock that its completion also takes.
    completion(std::nullopt, PlatformError{"platform", 1, message_});
  }
  bool hasScreenCaptureAccess() override { return false; }
  bool requestScreenCaptureAccess() override { return false; }
  std::shared_ptr<CaptureStream> createStream(const ContentFilter&, const StreamConfiguration&,
                                              StreamDelegate&) override {
    // There is no completion to carry the error here, so it is thrown, with the same domain, code
    // and message that fetchContent reports.
    throw PlatformException(PlatformError{"platform", 1, message_});
  }

 private:
  std::string message_;
};

// An empty optional says that the query failed, which differs from a list with no windows in it.
class UnavailableWindowServer final : public WindowServer {
 public:
  std::optional<std::vector<WindowListEntry>> windowList(uint32_t, uint32_t) override { return std::nullopt; }
  std::optional<DisplayMode> displayMode(uint32_t) override { return std::nullopt; }
};

class UnavailableInputState final : public InputState {
 public:
  // About 31 years, and constant: the age never falls, so a reader that looks for a drop never
  // sees a press.
  double secondsSinceLastPress(MouseEventType) override { return 1e9; }
};

// Stands in for a real backend, so systemPlatform can wire its services the same way in both
// cases. The capabilities keep their default value.
CaptureBackend unavailableBackend(const SessionEnvironment& session) {
  CaptureBackend backend;
  backend.name = "none";
  // The message is built now and captured by value, because the lambda runs at first use, when the
  // session passed in by reference no longer exists.
  backend.makeCaptureService = [message = noCaptureBackendMessage(session)] {
    return std::make_unique<UnavailableCaptureService>(message);
  };
  backend.makeWindowServer = [] { return std::make_unique<UnavailableWindowServer>(); };
  backend.makeInputState = [] { return std::make_unique<UnavailableInputState>(); };
  return backend;
}

}  // namespace

// Builds the platform on the first call and returns the same object afterwards. The statics are
// initialised once, in the order written, even with several threads calling; each later one may
// therefore use those above it. The backend is chosen during that first call, while its services
// wait for their first use.
Platform& systemPlatform() {
  // Never destroyed: capture and timer threads may use the services until _exit.
  static auto* backend = [] {
    const SessionEnvironment session = SessionEnvironment::current();
    const CaptureBackend* chosen = CaptureBackendRegistry::instance().choose(session);
    // Both cases yield a heap copy, so the result depends neither on the registry's entry nor on
    // the local session.
    return new CaptureBackend(chosen ? *chosen : unavailableBackend(session));
  }();
  static auto* captureService = new LazyCaptureService(backend->makeCaptureService);
  static auto* windowServer = new LazyWindowServer(backend->makeWindowServer);
  static auto* inputState = new LazyInputState(backend->makeInputState);
  // Needs no lazy wrapper: it holds no state and reads /proc only when asked.
  static auto* runningApplications = new ProcRunningApplications();
  static auto* writerFactory = new LazyWriterFactory([] { return makeFfmpegWriterFactory(); });
  // Capabilities and name come straight from the backend, so they can be read without making any
  // service.
  static auto* platform = new Platform{
      *captureService, *windowServer, *inputState, *runningApplications, *writerFactory, systemClock(),
      backend->capabilities, backend->name,
  };
  return *platform;
}

}  // namespace vellmore
