/*
 * Turns the buffers of one PipeWire node into pooled frames of a fixed size. start() builds the
 * connection and stream under the loop's lock, then sleeps until a callback answers; from then on
 * PipeWire's thread drives everything. The negotiated format comes first and leads to the request
 * for buffers, and each later round of buffers is reduced to its newest, copied and handed to the
 * frame handler. Failures from the stream, the core and the registry meet in Impl::end(), which
 * sends them to the waiting start() or, once, to the end handler.
 */
#include "platform/portal/pipewire_capture.h"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/diagnostic_log.h"
#include "platform/errno_text.h"
#include "platform/stream/frame_geometry.h"
#include "platform/stream/frame_pixels.h"

namespace vellmore::portal {

using stream::PixelRect;
using stream::Placement;
using stream::placeInFrame;

namespace {

constexpr const char* kErrorDomain = "PipeWireCapture";
constexpr int kStartTimeoutSeconds = 10;

// Each call here leaves the code at 1, so only the text tells one failure from another.
PlatformError captureError(std::string text, int64_t code = 1) { return PlatformError{kErrorDomain, code, std::move(text)}; }

// The formats we take: BGRx or BGRA (memory order B, G, R, x/A, as the frames are), any
// size, any rate up to `maxFramerate`.
const spa_pod* buildFormat(spa_pod_builder& b, int32_t maxFramerate) {
  // Pods are written in place into the builder's storage, so the result is valid only as long as
  // the caller's buffer. Each push needs its pop, innermost first. In a choice the first value is
  // the default and the alternatives follow, which is why BGRx appears twice; a range reads
  // default, minimum, maximum.
  spa_pod_frame object, choice;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
  spa_pod_builder_id(&b, SPA_VIDEO_FORMAT_BGRx);  // the default
  spa_pod_builder_id(&b, SPA_VIDEO_FORMAT_BGRx);
  spa_pod_builder_id(&b, SPA_VIDEO_FORMAT_BGRA);
  spa_pod_builder_pop(&b, &choice);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_rectangle(&b, 1920, 1080);
  spa_pod_builder_rectangle(&b, 1, 1);
  spa_pod_builder_rectangle(&b, 16384, 16384);
  spa_pod_builder_pop(&b, &choice);
  // Variable rate: the compositor sends a frame when something changed.
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
  // The fraction 0/1 is how a format states a variable rate; the real limit is maxFramerate below.
  // With 60 it offers 1/1 to 60/1 and prefers 60/1.
  spa_pod_builder_fraction(&b, 0, 1);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_maxFramerate, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_fraction(&b, static_cast<uint32_t>(maxFramerate), 1);
  spa_pod_builder_fraction(&b, 1, 1);
  spa_pod_builder_fraction(&b, static_cast<uint32_t>(maxFramerate), 1);
  spa_pod_builder_pop(&b, &choice);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// Shared memory only: the frames are read by the CPU.
const spa_pod* buildBuffers(spa_pod_builder& b) {
  spa_pod_frame object, choice;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_buffers, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
  // Default, minimum and maximum number of buffers: 4 are preferred, and the producer may settle
  // on 2 to 16.
  spa_pod_builder_int(&b, 4);
  spa_pod_builder_int(&b, 2);
  spa_pod_builder_int(&b, 16);
  spa_pod_builder_pop(&b, &choice);
  spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Flags, 0);
  // The data type is a bit mask with one bit per SPA type number, not the number itself. DMA-BUF
  // is left out, so the producer has to supply memory that copyFrame() can read through a plain
  // pointer.
  spa_pod_builder_int(&b, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
  spa_pod_builder_pop(&b, &choice);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// Asks for one kind of metadata on each buffer. The size must cover the struct that is later read
// from it, so callers pass the sizeof of that struct.
const spa_pod* buildMeta(spa_pod_builder& b, spa_meta_type type, int32_t size) {
  spa_pod_frame object;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
  spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
  spa_pod_builder_id(&b, type);
  spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
  spa_pod_builder_int(&b, size);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

void initPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

// Holds all state that the callbacks reach through a raw pointer, so it must stay at one address
// from the first listener until the thread has stopped. Moving the owning unique_ptr is fine, as
// the object itself does not move.
struct PipeWireCapture::Impl {
  PipeWireCaptureSettings settings;
  FrameHandler onFrame;
  EndHandler onEnd;
  GeometryHandler onGeometry;
  std::shared_ptr<stream::FramePool> pool;

  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_stream* stream = nullptr;
  // PipeWire links these hooks into its own listener lists, so they have to live as long as the
  // objects they listen to.
  spa_hook coreListener{}, registryListener{}, streamListener{};

  // Guarded by the loop's lock.
  spa_video_info_raw format{};
  bool hasFormat = false;
  bool bufferTypeLogged = false;
  bool wasStreaming = false;
  // Marks the switch between the two phases of end(): false while start() waits for its answer,
  // true once the stream runs, has failed or has timed out.
  bool startAnswered = false;
  std::optional<PlatformError> startError;
  // The end was reported, or the owner is stopping. Atomic as well as under the loop's lock:
  // the owner's thread sets it.
  std::atomic<bool> ended{false};

  // Atomic because the getters read them from other threads without the loop's lock.
  std::atomic<uint64_t> buffersReceived{0}, framesDelivered{0};

  ~Impl() {
    // The thread is stopped first, so no callback can run while its objects are taken down, and
    // the caller must not hold the loop's lock, since stopping waits for that thread. The rest
    // goes from the inside out, with the loop last because the others are built on it. The null
    // checks let a start that failed halfway be cleaned up here too.
    if (loop) pw_thread_loop_stop(loop);
    if (stream) pw_stream_destroy(stream);
    if (registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
  }

  // On PipeWire's thread, with the loop locked.
  void end(PlatformError error) {
    // During the start a failure is only stored and the waiting thread woken, so start() returns
    // it and the end handler stays silent.
    if (!startAnswered) {
      startAnswered = true;
      startError = std::move(error);
      pw_thread_loop_signal(loop, false);
      return;
    }
    // One loss can arrive by several routes, such as the node's removal followed by the stream's
    // disconnect. The exchange lets only the first through, and none after the owner has set the
    // flag.
    if (ended.exchange(true)) return;
    if (onEnd) onEnd(std::move(error));
  }

  void stateChanged(pw_stream_state old, pw_stream_state state, const char* error) {
    logLine("pipewire", "stream ", pw_stream_state_as_string(old), " -> ", pw_stream_state_as_string(state),
            error ? std::string(": ") + error : std::string());
    switch (state) {
      case PW_STREAM_STATE_ERROR:
        end(captureError(std::string("the PipeWire stream failed: ") + (error ? error : "unknown error")));
        break;
      case PW_STREAM_STATE_UNCONNECTED:
        end(captureError(settings.endedDescription));
        break;
      // Only this state counts as a successful start; connecting and paused fall to the default
      // and leave start() waiting. A later pause and resume passes here again without effect, as
      // the answer is already given.
      case PW_STREAM_STATE_STREAMING:
        wasStreaming = true;
        if (!startAnswered) {
          startAnswered = true;
          pw_thread_loop_signal(loop, false);
        }
        break;
      default:
        break;
    }
  }

  void paramChanged(uint32_t id, const spa_pod* param) {
    // A null parameter means that the format was cleared, so there is nothing to parse.
    if (id != SPA_PARAM_Format || param == nullptr) return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
      return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    // copyFrame() handles four-byte pixels in B, G, R order, so another format would come out with
    // wrong colours. Before the stream runs this makes start() fail; later it is reported as an
    // end.
    if (info.format != SPA_VIDEO_FORMAT_BGRx && info.format != SPA_VIDEO_FORMAT_BGRA) {
      end(captureError("the compositor offers no BGRx or BGRA frames"));
      return;
    }
    format = info;
    hasFormat = true;
    logLine("pipewire", "format ", info.format == SPA_VIDEO_FORMAT_BGRx ? "BGRx " : "BGRA ", info.size.width, "x",
            info.size.height, " at up to ", info.max_framerate.num, "/", info.max_framerate.denom,
            " fps; asking for shared-memory buffers (MemFd, MemPtr) with the crop and header meta");
    // The three pods share this storage, which must last until the update call has copied them. A
    // pod that does not fit comes back as null, so adding parameters may need more room.
    uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[3] = {buildBuffers(b), buildMeta(b, SPA_META_VideoCrop, sizeof(spa_meta_region)),
                                buildMeta(b, SPA_META_Header, sizeof(spa_meta_header))};
    // Answers the format with the buffer layout we accept. This runs for each new format, so a
    // source that changes size has its buffers negotiated again.
    pw_stream_update_params(stream, params, 3);
  }

  void process() {
    // Only the newest buffer matters; older ones go straight back.
    pw_buffer* newest = nullptr;
    // Keeps one buffer back and returns the one before it: with three waiting, the first two are
    // queued again and the third is copied.
    while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
      if (newest) pw_stream_queue_buffer(stream, newest);
      newest = next;
    }
    if (!newest) return;
    // Taken before the copy, so the time spent on scaling does not shift the frame's timestamp.
    const int64_t arrivalNs = hostTimeNanoseconds();
    // Counts once for each call that found a buffer; the older ones returned above are not
    // included.
    buffersReceived.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<const ImageBuffer> image = copyFrame(*newest->buffer);
    // The pixels are already in our own slot or the buffer was dropped, so it can go back before
    // the handler runs. A slow handler then does not hold one of the producer's few buffers.
    pw_stream_queue_buffer(stream, newest);
    if (image && !ended && onFrame) {
      framesDelivered.fetch_add(1, std::memory_order_relaxed);
      onFrame(std::move(image), arrivalNs);
    }
  }

  std::shared_ptr<const ImageBuffer> copyFrame(const spa_buffer& buffer) {
    // Without a parsed format the size of the rows is unknown. Both accepted formats are packed,
    // so the first data block holds the whole picture.
    if (!hasFormat || buffer.n_datas < 1) return nullptr;
    const spa_data& data = buffer.datas[0];
    // A buffer without pixels (a cursor-only update) or a damaged one is skipped.
    if (data.data == nullptr || data.chunk == nullptr || data.chunk->size == 0 ||
        (data.chunk->flags & static_cast<int32_t>(SPA_CHUNK_FLAG_CORRUPTED)) != 0) {
      logLine("drop", "PipeWire buffer without pixels (a pointer-only update) or marked corrupted");
      return nullptr;
    }
    const auto width = static_cast<int32_t>(format.size.width), height = static_cast<int32_t>(format.size.height);
    // A chunk without a positive stride is read as tightly packed rows: 1920 pixels give 7680
    // bytes.
    const int32_t stride = data.chunk->stride > 0 ? data.chunk->stride : width * 4;
    // Keeps the copy inside the mapped memory. The sum is made in 64 bits so that it cannot wrap:
    // 1080 rows of 7680 bytes at offset 0 need 8294400 bytes.
    if (static_cast<uint64_t>(data.chunk->offset) + static_cast<uint64_t>(stride) * static_cast<uint64_t>(height) >
        data.maxsize) {
      logLine("drop", "PipeWire buffer smaller than its format says (", data.maxsize, " bytes)");
      return nullptr;
    }
    if (!bufferTypeLogged) {
      bufferTypeLogged = true;
      logLine("pipewire", "buffers of type ", data.type == SPA_DATA_MemFd ? "MemFd" : "MemPtr", ", ", stride,
              " bytes a row");
    }
    const auto* source = static_cast<const uint8_t*>(data.data) + data.chunk->offset;

    std::optional<PixelRect> videoCrop;
    // The crop is optional per buffer. When it is absent or has no valid size, videoCrop stays
    // empty.
    if (auto* crop = static_cast<spa_meta_region*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
        crop && spa_meta_region_is_valid(crop))
      videoCrop = PixelRect{crop->region.position.x, crop->region.position.y,
                              static_cast<int32_t>(crop->region.size.width),
                              static_cast<int32_t>(crop->region.size.height)};
    // Reported before the checks below, so the handler also sees the geometry of buffers that are
    // then dropped for an empty region or a full pool.
    if (onGeometry) onGeometry(BufferGeometry{width, height, videoCrop});
    const Placement placement = placeInFrame(width, height, videoCrop, settings.sourceRect, settings.logicalWidth,
                                             settings.frameWidth, settings.frameHeight);
    const PixelRect& region = placement.source;
    if (region.empty()) {
      logLine("drop", "PipeWire buffer: nothing of the region is on it");
      return nullptr;
    }

    const auto slot = pool->acquire();
    if (!slot) return nullptr;  // every slot is still in use downstream: drop this one
    auto storage = pool->lease(*slot);
    const int32_t frameWidth = settings.frameWidth, frameHeight = settings.frameHeight;
    const int32_t frameStride = frameWidth * 4;
    uint8_t* frame = pool->segment(*slot).data();
    // Address of the region's first pixel: whole rows down, then four bytes per pixel across. With
    // a stride of 7680, x = 100 and y = 50 this is 50 * 7680 + 400 = 384400 bytes in. The rows
    // keep the buffer's stride, as the region is narrower than they are or equal.
    const uint8_t* regionStart = source + static_cast<ptrdiff_t>(region.y) * stride + region.x * 4;
    const stream::FrameView view{frame, frameWidth, frameHeight, frameStride};
    stream::placeScaled({regionStart, region.width, region.height, stride}, view, placement.destination);
    // BGRx leaves the fourth byte undefined: such frames are opaque.
    if (format.format == SPA_VIDEO_FORMAT_BGRx && settings.makeOpaque) stream::makeOpaque(view);
    // The storage travels with the picture, because the picture only points into the slot and does
    // not own its bytes.
    return std::make_shared<const ImageBuffer>(frameWidth, frameHeight, frameStride, frame, std::move(storage));
  }
};

namespace {

// PipeWire keeps a pointer to this table, so it is static. The callbacks are captureless lambdas
// that convert to C function pointers, and the data argument is the Impl given when the listener
// was added. Events left null are not delivered.
const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = [](void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    static_cast<PipeWireCapture::Impl*>(data)->stateChanged(old, state, error);
  };
  events.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
    static_cast<PipeWireCapture::Impl*>(data)->paramChanged(id, param);
  };
  events.process = [](void* data) { static_cast<PipeWireCapture::Impl*>(data)->process(); };
  return events;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = [](void* data, uint32_t id, int, int res, const char* message) {
    // Errors of the core itself (the connection) end the capture; those of other objects
    // reach the stream's own state.
    if (id != PW_ID_CORE) return;
    auto* impl = static_cast<PipeWireCapture::Impl*>(data);
    // The result is a negative errno, so it is negated to look up a text when the message is
    // missing or empty.
    impl->end(captureError(std::string("the connection to PipeWire was lost: ") +
                           (message && *message ? std::string(message) : errnoText(-res))));
  };
  return events;
}();

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global_remove = [](void* data, uint32_t id) {
    auto* impl = static_cast<PipeWireCapture::Impl*>(data);
    // The compositor removed the node: the share was stopped or its session closed.
    if (id == impl->settings.nodeId) impl->end(captureError(impl->settings.endedDescription));
  };
  return events;
}();

}  // namespace

std::variant<std::unique_ptr<PipeWireCapture>, PlatformError> PipeWireCapture::start(
    const PipeWireCaptureSettings& settings, FrameHandler onFrame, EndHandler onEnd, GeometryHandler onGeometry) {
  if (settings.frameWidth <= 0 || settings.frameHeight <= 0) return captureError("the capture size is empty");
  initPipeWire();
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->onFrame = std::move(onFrame);
  impl->onEnd = std::move(onEnd);
  impl->onGeometry = std::move(onGeometry);
  // Widened before multiplying, so large frames do not overflow 32-bit arithmetic; 1920 x 1080
  // takes 8294400 bytes a slot.
  const size_t slotBytes = static_cast<size_t>(settings.frameWidth) * static_cast<size_t>(settings.frameHeight) * 4;
  try {
    // At least two slots, even when the settings ask for fewer, so that one frame can be filled
    // while another is still in use.
    impl->pool = stream::FramePool::create(std::max<size_t>(settings.poolSlots, 2), slotBytes);
  } catch (const std::exception& e) {
    return captureError(e.what());
  }

  impl->loop = pw_thread_loop_new("vellmore-pipewire", nullptr);
  if (!impl->loop) return captureError("cannot create PipeWire's thread");
  impl->context = pw_context_new(pw_thread_loop_get_loop(impl->loop), nullptr, 0);
  if (!impl->context) return captureError("cannot create a PipeWire context");
  if (pw_thread_loop_start(impl->loop) < 0) return captureError("cannot start PipeWire's thread");

  // The thread is running from here on, so PipeWire objects may be touched only under this lock.
  // Each early return below has to unlock first, because destroying impl stops the thread and
  // waits for it.
  pw_thread_loop_lock(impl->loop);
  // PipeWire takes over the descriptor it is given and closes it on disconnect, so it gets a
  // duplicate and the caller keeps its own. The copy is closed on exec and numbered 3 or higher,
  // clear of the standard streams.
  const int fd = ::fcntl(settings.fd, F_DUPFD_CLOEXEC, 3);
  impl->core = fd >= 0 ? pw_context_connect_fd(impl->context, fd, nullptr, 0) : nullptr;
  if (!impl->core) {
    pw_thread_loop_unlock(impl->loop);
    return captureError(std::string("cannot connect to the portal's PipeWire: ") + errnoText(errno));
  }
  // PipeWire's method macros cast through its C interface struct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
  pw_core_add_listener(impl->core, &impl->coreListener, &kCoreEvents, impl.get());
  // A missing registry is not fatal: removal of the node then goes unseen here, but the stream's
  // own state changes are still handled.
  impl->registry = pw_core_get_registry(impl->core, PW_VERSION_REGISTRY, 0);
  if (impl->registry) pw_registry_add_listener(impl->registry, &impl->registryListener, &kRegistryEvents, impl.get());
#pragma GCC diagnostic pop
  impl->stream = pw_stream_new(impl->core, "vellmore-recorder",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!impl->stream) {
    pw_thread_loop_unlock(impl->loop);
    return captureError("cannot create a PipeWire stream");
  }
  pw_stream_add_listener(impl->stream, &impl->streamListener, &kStreamEvents, impl.get());
  uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[1] = {buildFormat(b, std::max(1, settings.maxFramerate))};
  // Success only means that the request was accepted; the outcome arrives in stateChanged().
  // MAP_BUFFERS maps MemFd memory, which gives copyFrame() its pointer, and DONT_RECONNECT keeps
  // the stream from moving to another node when this one goes. Without RT_PROCESS, process() runs
  // on the loop's thread under its lock, so it can use the plain fields of Impl.
  const int connected = pw_stream_connect(
      impl->stream, PW_DIRECTION_INPUT, settings.nodeId,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                   PW_STREAM_FLAG_DONT_RECONNECT),
      params, 1);
  if (connected < 0) {
    pw_thread_loop_unlock(impl->loop);
    return captureError(std::string("cannot connect the PipeWire stream: ") + errnoText(-connected));
  }
  // A local service answers at once; the bound keeps a wedged one from holding the start.
  while (!impl->startAnswered) {
    // The wait releases the lock while it sleeps, which lets the callbacks run and set the answer.
    // The flag is tested again after a timeout because the answer may have come just before the
    // lock was regained.
    if (pw_thread_loop_timed_wait(impl->loop, kStartTimeoutSeconds) != 0 && !impl->startAnswered) {
      impl->startAnswered = true;
      impl->startError = captureError("PipeWire did not start the screen stream");
    }
  }
  std::optional<PlatformError> error = impl->startError;
  // Destroying impl on return also destroys the stream, whose disconnect reaches end() again. With
  // the flag set, the end handler is not called for a start that already returns its error.
  if (error) impl->ended = true;
  // Handlers may run from this point, even before the caller has received the returned object.
  pw_thread_loop_unlock(impl->loop);
  if (error) return *error;
  return std::unique_ptr<PipeWireCapture>(new PipeWireCapture(std::move(impl)));
}

PipeWireCapture::PipeWireCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWireCapture::~PipeWireCapture() {
  pw_thread_loop_lock(impl_->loop);
  impl_->ended = true;  // no end report for our own stop
  // Disconnecting reports the unconnected state, which end() ignores because the flag was set
  // first.
  pw_stream_disconnect(impl_->stream);
  pw_thread_loop_unlock(impl_->loop);
  impl_.reset();  // stops the thread, then frees the objects
}

std::shared_ptr<stream::FramePool> PipeWireCapture::pool() const { return impl_->pool; }
uint64_t PipeWireCapture::buffersReceived() const { return impl_->buffersReceived.load(); }
uint64_t PipeWireCapture::framesDelivered() const { return impl_->framesDelivered.load(); }

}  // namespace vellmore::portal
