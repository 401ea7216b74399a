#!/usr/bin/env python3
"""The picture the bit rate pays for: x264 settings measured on screen content.

Makes a lossless reference (scrolling text, as in an editor or a web page, with a moving
video beside it) at 1080p30 and 1080p60, encodes it with the recorder's x264 settings and
variants of them, and with ffmpeg's veryfast preset, all at the recorder's bit rate (a tenth
of the raw pixel rate, VBV of one second at twice that), each pinned to the same cores, and
prints per variant: bit rate, PSNR and SSIM against the reference (luma and all planes) and
CPU seconds per second of video (encoding flat out, so the figure is per frame, not kept in
real time), also as a share of ffmpeg veryfast's. Python standard library and ffmpeg only.

Usage: bench/x264_quality.py [--cores 0,1] [--seconds 4] [--rates 30,60] [--variants NAME,...]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

WIDTH, HEIGHT = 1920, 1080
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"

# What the recorder's writer passes x264 (configureX264), before the key-frame options.
BASE = "8x8dct=1:bframes=0"
# name: (preset, x264-params after the preset)
VARIANTS = {
    "qpmin 20 (before)": ("ultrafast", BASE + ":qpmin=20"),
    "no qpmin": ("ultrafast", BASE),
    "no qpmin +deblock": ("ultrafast", BASE + ":deblock=0,0"),
    "no qpmin +cabac": ("ultrafast", BASE + ":cabac=1"),
    "no qpmin +deblock +cabac": ("ultrafast", BASE + ":deblock=0,0:cabac=1"),
    "no qpmin +deblock +subme2": ("ultrafast", BASE + ":deblock=0,0:subme=2"),
    "no qpmin +deblock +me hex": ("ultrafast", BASE + ":deblock=0,0:me=hex"),
    "ffmpeg veryfast": ("veryfast", ""),
}


def parse_cores(text):
    cores = set()
    for piece in text.split(","):
        low, _, high = piece.partition("-")
        cores.update(range(int(low), int(high or low) + 1))
    return cores


def scroll_text():
    words = ("void", "frame", "grid", "return", "const", "interval", "picture", "encoder", "int64_t",
             "// keeps", "the", "sample", "queue", "if", "while", "std::vector<uint8_t>", "x264", "0x1f;")
    lines = []
    for index in range(400):
        count = 3 + (index * 7) % 9
        lines.append(" " * (2 * (index % 4)) + " ".join(words[(index * 5 + k * 3) % len(words)] for k in range(count)))
    return "\n".join(lines)


def make_reference(folder, fps, seconds):
    text = os.path.join(folder, "text.txt")
    with open(text, "w") as out:
        out.write(scroll_text())
    path = os.path.join(folder, f"reference-{fps}.yuv")
    # Text scrolling at 240 pixels a second, a 640x360 moving picture at the right.
    graph = (f"[0]drawtext=fontfile={FONT}:textfile={text}:fontsize=20:fontcolor=0x202020:"
             f"x=40:y=40-240*t:line_spacing=6[page];"
             f"[page][1]overlay=1220:120,format=yuv420p")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y",
                    "-f", "lavfi", "-i", f"color=0xf4f4f4:size={WIDTH}x{HEIGHT}:rate={fps}",
                    "-f", "lavfi", "-i", f"mandelbrot=size=640x360:rate={fps}",
                    "-filter_complex", graph, "-t", str(seconds), "-f", "rawvideo", path], check=True)
    return path


def raw_input(path, fps):
    return ["-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", f"{WIDTH}x{HEIGHT}", "-r", str(fps), "-i", path]


def encode(reference, fps, preset, params, bit_rate, cores, output):
    keys = f"keyint={2 * fps}:min-keyint={2 * fps}:scenecut=0"
    if preset == "ultrafast":
        keys += ":sync-lookahead=0"
        threads = ["-threads", str(max(2, min(8, len(cores))))]  # the writer's frame threads
    else:
        threads = []
    command = ["ffmpeg", "-nostdin", "-v", "error", "-y", *raw_input(reference, fps), "-c:v", "libx264",
               "-preset", preset, "-profile:v", "high", "-x264-params", ":".join(p for p in (params, keys) if p),
               "-b:v", str(bit_rate), "-maxrate", str(2 * bit_rate), "-bufsize", str(2 * bit_rate), *threads,
               "-f", "mp4", output]
    proc = subprocess.Popen(command, preexec_fn=lambda: os.sched_setaffinity(0, cores))
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("encoding failed: " + " ".join(command))
    return usage.ru_utime + usage.ru_stime


def compare(encoded, reference, fps, metric):
    out = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-i", encoded, *raw_input(reference, fps),
                          "-lavfi", f"[0:v][1:v]{metric}", "-f", "null", "-"],
                         capture_output=True, text=True, check=True).stderr
    if metric == "psnr":
        found = re.search(r"PSNR y:([0-9.inf]+) .* average:([0-9.inf]+)", out)
    else:
        found = re.search(r"SSIM Y:([0-9.]+) .* All:([0-9.]+)", out)
    return float(found.group(1)), float(found.group(2))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cores", default="0,1", help="cores every encoder runs on")
    parser.add_argument("--seconds", type=float, default=4.0, help="length of the reference")
    parser.add_argument("--rates", default="30,60", help="frame rates of the references")
    parser.add_argument("--variants", default=",".join(VARIANTS), help="names of the variants to run")
    args = parser.parse_args()
    cores = parse_cores(args.cores)
    chosen = [name.strip() for name in args.variants.split(",") if name.strip()]
    print(f"x264 on {WIDTH}x{HEIGHT} screen content (scrolling text and a moving picture), {args.seconds:.0f} s per"
          f" reference, encoders pinned to cores {args.cores}")
    with tempfile.TemporaryDirectory(prefix="vellmore-x264-") as folder:
        for fps in (int(rate) for rate in args.rates.split(",")):
            reference = make_reference(folder, fps, args.seconds)
            bit_rate = min(max(WIDTH * HEIGHT * fps // 10, 2_000_000), 40_000_000)
            print(f"\n1080p{fps}, target {bit_rate / 1e6:.2f} Mb/s")
            print(f"{'variant':30} {'Mb/s':>6} {'PSNR-Y':>7} {'PSNR':>7} {'SSIM-Y':>8} {'SSIM':>8} {'CPU s/s':>8}"
                  f" {'÷veryfast':>9}")
            rows = []
            for name in chosen:
                preset, params = VARIANTS[name]
                output = os.path.join(folder, f"out-{fps}.mp4")
                cpu = encode(reference, fps, preset, params, bit_rate, cores, output) / args.seconds
                mbps = os.path.getsize(output) * 8 / args.seconds / 1e6
                psnr_y, psnr = compare(output, reference, fps, "psnr")
                ssim_y, ssim = compare(output, reference, fps, "ssim")
                rows.append((name, mbps, psnr_y, psnr, ssim_y, ssim, cpu))
            baseline = next((row[6] for row in rows if row[0] == "ffmpeg veryfast"), None)
            for name, mbps, psnr_y, psnr, ssim_y, ssim, cpu in rows:
                share = f"{cpu / baseline:9.2f}" if baseline else f"{'-':>9}"
                print(f"{name:30} {mbps:6.2f} {psnr_y:7.2f} {psnr:7.2f} {ssim_y:8.5f} {ssim:8.5f} {cpu:8.3f} {share}")
            os.remove(reference)
    return 0


if __name__ == "__main__":
    sys.exit(main())
