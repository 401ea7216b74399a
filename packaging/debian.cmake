# The recorder as a Debian package: `cpack` in the build folder (or
# `cpack --config <build>/CPackConfig.cmake -B <out>`) packs the `recorder` install component
# into vellmore-recorder_<version>_<arch>.deb. Its Depends come from dpkg-shlibdeps over the binary,
# so they name exactly the runtime packages of the libraries it links; its Recommends name what
# Wayland capture and system audio talk to at run time. lintian reports no error or warning on it
# (Tests/packaging).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellmore-recorder)
set(CPACK_PACKAGE_VENDOR "Vellmore")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vellmore desktop team <desktop@vellmore.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL recorder)
set(CPACK_DEBIAN_RECORDER_PACKAGE_NAME vellmore-recorder)
set(CPACK_DEBIAN_RECORDER_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RECORDER_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Wayland capture: the desktop portal with a backend that implements ScreenCast with
# shared-memory buffers, over PipeWire. System audio: a PulseAudio-compatible sound server.
set(CPACK_DEBIAN_RECORDER_PACKAGE_RECOMMENDS
  "xdg-desktop-portal, xdg-desktop-portal-gnome | xdg-desktop-portal-kde, pipewire, pipewire-pulse | pulseaudio")
# Extended description lines stay within 80 columns (Debian policy 5.6.13).
string(CONCAT CPACK_COMPONENT_RECORDER_DESCRIPTION
  "Screen recorder for the Vellmore desktop app\n"
  "vellmore-recorder captures one display (or a region of it) or one window,\n"
  "optionally with the audio the machine plays, into an MP4 file (H.264 and\n"
  "AAC). It records X11 sessions directly and Wayland sessions through the\n"
  "desktop portal and PipeWire. The desktop app runs it as a child process\n"
  "and talks to it with JSON lines on stdout and command words on stdin\n"
  "(/usr/share/doc/vellmore-recorder/protocol.md).")

# What Debian policy asks of every package: the copyright file, the changelog and the manual
# page, the last two compressed with gzip -9n (no time stamp, so the build is reproducible).
set(vellmore_package_dir ${CMAKE_BINARY_DIR}/packaging)
set(vellmore_package_docs ${vellmore_package_dir}/changelog.gz ${vellmore_package_dir}/vellmore-recorder.1.gz)
add_custom_command(
  OUTPUT ${vellmore_package_docs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${vellmore_package_dir}
  COMMAND sh -c "gzip -9nc \"$1\" > \"$2\" && gzip -9nc \"$3\" > \"$4\"" sh
    ${PROJECT_SOURCE_DIR}/packaging/changelog ${vellmore_package_dir}/changelog.gz
    ${PROJECT_SOURCE_DIR}/packaging/vellmore-recorder.1 ${vellmore_package_dir}/vellmore-recorder.1.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_SOURCE_DIR}/packaging/vellmore-recorder.1
  VERBATIM)
add_custom_target(vellmore-recorder-package-docs DEPENDS ${vellmore_package_docs})
add_dependencies(vellmore-recorder vellmore-recorder-package-docs)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${vellmore_package_dir}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vellmore-recorder COMPONENT recorder)
install(FILES ${vellmore_package_dir}/vellmore-recorder.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT recorder)
include(CPack)
