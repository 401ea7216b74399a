// For the sway test session only, never the product: LD_PRELOADed into
// xdg-desktop-portal-wlr, it repeats the shared-memory format that screencopy announces as a
// DMA-BUF format. xdpw 0.7 refuses to start a cast without one, which sway's pixman renderer
// (a machine without a GPU, like the test machines) never announces; real users have a GPU.
// PipeWire then still hands the recorder shared memory only.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>
#include <wayland-client-core.h>

typedef void (*buffer_fn)(void *, void *, uint32_t, uint32_t, uint32_t, uint32_t);
typedef void (*dmabuf_fn)(void *, void *, uint32_t, uint32_t, uint32_t);
static const void *original[7];
static void *patched[7];

static uint32_t drm_format(uint32_t shm) {
  if (shm == 0) return 0x34325241; /* AR24 */
  if (shm == 1) return 0x34325258; /* XR24 */
  return shm;
}
static void on_buffer(void *data, void *frame, uint32_t format, uint32_t w, uint32_t h, uint32_t stride) {
  ((buffer_fn)original[0])(data, frame, format, w, h, stride);
  if (original[5]) ((dmabuf_fn)original[5])(data, frame, drm_format(format), w, h);
}

int wl_proxy_add_listener(struct wl_proxy *proxy, void (**implementation)(void), void *data) {
  static int (*real)(struct wl_proxy *, void (**)(void), void *);
  if (!real) real = dlsym(RTLD_NEXT, "wl_proxy_add_listener");
  if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") == 0) {
    memcpy(original, implementation, sizeof original);
    memcpy(patched, implementation, sizeof patched);
    patched[0] = (void *)on_buffer;
    return real(proxy, (void (**)(void))patched, data);
  }
  return real(proxy, implementation, data);
}
