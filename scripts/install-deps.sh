#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Safe to run again; does nothing when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git clang file
  libgtest-dev libgmock-dev nlohmann-json3-dev
  xvfb xdotool x11-utils x11-xserver-utils x11-apps xinput openbox wmctrl
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-composite0-dev libxcb-render0-dev
  libxcb-xfixes0-dev libxcb-damage0-dev libxcb-xinput-dev libxcb-res0-dev
  libxcb-render-util0-dev libxcb-icccm4-dev
  ffmpeg libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libx264-dev libyuv-dev
  pulseaudio pulseaudio-utils libpulse-dev sox
  libwebkit2gtk-4.1-dev openssl
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good
  gstreamer1.0-libav python3-gi gir1.2-gstreamer-1.0 chromium firefox-esr
  mutter xdg-desktop-portal xdg-desktop-portal-gnome pipewire pipewire-bin wireplumber pipewire-pulse
  libpipewire-0.3-dev libglib2.0-dev libglib2.0-bin dbus-daemon libgl1-mesa-dri weston libwayland-dev
  libwayland-bin wayland-protocols
  gnome-shell sway xdg-desktop-portal-wlr foot grim python3-dbus libsoup-3.0-dev xwayland gstreamer1.0-pipewire gstreamer1.0-plugins-ugly
  melt mediainfo lintian
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js (with npm) may come from another repository than Debian's; take it as found.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
# npm packs and installs the addon's package in its tests.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi
