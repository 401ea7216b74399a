#!/usr/bin/python3
"""Seeks in an MP4 with GStreamer's playbin, as a GStreamer player does, and saves the picture
each seek shows.

usage: gst_seek.py FILE OUTDIR WIDTH HEIGHT SECONDS...

For every time and for each of an accurate and a key-unit seek it writes the picture the
pipeline prerolls to OUTDIR/<mode>-<index>.rgb (packed RGB, WIDTH x HEIGHT) and prints one
JSON line: {"mode", "target", "position", "path"}: the time asked for, the position the
pipeline reports once the picture is shown (seconds), and the picture's file. Exit status 1 with a message on
stdout when the pipeline fails.
"""
import json
import pathlib
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402


def wait_async_done(pipeline):
    bus = pipeline.get_bus()
    while True:
        message = bus.timed_pop_filtered(20 * Gst.SECOND, Gst.MessageType.ASYNC_DONE | Gst.MessageType.ERROR)
        if message is None:
            raise RuntimeError("no preroll within 20 s")
        if message.type == Gst.MessageType.ERROR:
            error, debug = message.parse_error()
            raise RuntimeError(f"{error.message} ({debug})")
        return


def main():
    path, outdir, width, height = sys.argv[1], pathlib.Path(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    targets = [float(value) for value in sys.argv[5:]]
    Gst.init(None)
    pipeline = Gst.ElementFactory.make("playbin", None)
    sink = Gst.ElementFactory.make("appsink", None)
    sink.set_property("caps", Gst.Caps.from_string(f"video/x-raw,format=RGB,width={width},height={height}"))
    sink.set_property("sync", False)
    pipeline.set_property("video-sink", sink)
    pipeline.set_property("audio-sink", Gst.ElementFactory.make("fakesink", None))
    pipeline.set_property("uri", pathlib.Path(path).resolve().as_uri())
    try:
        pipeline.set_state(Gst.State.PAUSED)
        wait_async_done(pipeline)
        modes = {"accurate": Gst.SeekFlags.ACCURATE, "key-unit": Gst.SeekFlags.KEY_UNIT | Gst.SeekFlags.SNAP_BEFORE}
        for index, target in enumerate(targets):
            for mode, flags in modes.items():
                if not pipeline.seek_simple(Gst.Format.TIME, Gst.SeekFlags.FLUSH | flags, int(target * Gst.SECOND)):
                    raise RuntimeError(f"seek to {target} refused")
                wait_async_done(pipeline)
                sample = sink.emit("pull-preroll")
                if sample is None:
                    raise RuntimeError(f"no picture after the seek to {target}")
                buffer = sample.get_buffer()
                ok, info = buffer.map(Gst.MapFlags.READ)
                if not ok:
                    raise RuntimeError("cannot map the picture")
                out = outdir / f"{mode}-{index}.rgb"
                # Rows may be padded to 4 bytes: keep width*3 of each.
                stride = (width * 3 + 3) // 4 * 4
                rows = [info.data[row * stride: row * stride + width * 3] for row in range(height)]
                out.write_bytes(b"".join(rows))
                buffer.unmap(info)
                known, position = pipeline.query_position(Gst.Format.TIME)
                print(json.dumps({"mode": mode, "target": target, "position": position / Gst.SECOND if known else -1,
                                  "path": str(out)}), flush=True)
    except RuntimeError as failure:
        print(f"gstreamer: {failure}", flush=True)
        return 1
    finally:
        pipeline.set_state(Gst.State.NULL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
