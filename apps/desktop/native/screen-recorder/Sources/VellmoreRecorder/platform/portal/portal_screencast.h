#pragma once
// A client of the desktop portal's ScreenCast interface (org.freedesktop.portal.ScreenCast
// on org.freedesktop.portal.Desktop), over a private connection to the session bus: one
// object is one portal session. Calls block the calling thread, with no time limit while
// the portal shows its dialog. Not for use from two threads at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform_error.h"

namespace vellmore::portal {

// Bits of the portal's source types and cursor modes.
enum SourceType : uint32_t { kMonitorSource = 1, kWindowSource = 2 };
enum class CursorMode : uint32_t { Hidden = 1, Embedded = 2, Metadata = 4 };

// Error codes of this client's PlatformErrors (domain "DesktopPortal").
enum PortalErrorCode : int64_t {
  kNoSessionBus = 1,
  kNoPortal = 2,          // org.freedesktop.portal.Desktop not on the bus
  kNoScreenCast = 3,      // the portal has no ScreenCast interface
  kCallFailed = 4,        // a D-Bus call failed
  kDenied = 5,            // the user refused or closed the dialog (response 1)
  kPortalFailed = 6,      // the portal ended the request otherwise (response 2)
  kNoStream = 7,          // Start granted nothing
  kTokenRefused = 8,      // SelectSources failed with the restore token given (damaged or foreign)
};

struct ScreenCastCapabilities {
  uint32_t version = 0;
  uint32_t sourceTypes = 0;   // SourceType bits
  uint32_t cursorModes = 0;   // CursorMode bits
};

struct ScreenCastRequest {
  uint32_t sourceTypes = kMonitorSource;
  CursorMode cursorMode = CursorMode::Hidden;
  // The token of an earlier grant; with it the portal may skip its dialog.
  std::optional<std::string> restoreToken;
};

// One stream that Start granted.
struct GrantedStream {
  uint32_t nodeId = 0;                       // PipeWire node
  uint32_t sourceType = 0;                   // SourceType
  std::optional<int32_t> x, y;               // logical position (monitors)
  std::optional<int32_t> width, height;      // logical size
};

struct ScreenCastGrant {
  std::vector<GrantedStream> streams;
  std::optional<std::string> restoreToken;   // the token to keep for the next start
};

class ScreenCastSession {
 public:
  // Connects to the session bus and checks that the portal and its ScreenCast interface
  // are there; the error names what is missing.
  static std::variant<std::unique_ptr<ScreenCastSession>, PlatformError> connect();
  ~ScreenCastSession();
  ScreenCastSession(const ScreenCastSession&) = delete;
  ScreenCastSession& operator=(const ScreenCastSession&) = delete;

  const ScreenCastCapabilities& capabilities() const { return capabilities_; }

  // CreateSession, SelectSources (persist mode 2: until revoked) and Start. Blocks until
  // the portal answers, which may take as long as the user keeps its dialog open.
  std::variant<ScreenCastGrant, PlatformError> start(const ScreenCastRequest& request);
  // A connection to the PipeWire instance that carries the granted streams; the caller
  // owns the descriptor.
  std::variant<int, PlatformError> openPipeWireRemote();
  // Whether the portal closed the session (the user stopped the share). Any thread.
  bool closedByPortal() const;
  // Ends the portal session (also done by the destructor). Idempotent.
  void close();

 private:
  struct Impl;
  explicit ScreenCastSession(std::unique_ptr<Impl> impl, ScreenCastCapabilities capabilities);
  std::unique_ptr<Impl> impl_;
  ScreenCastCapabilities capabilities_;
};

}  // namespace vellmore::portal
