# The recorder as a Debian package: `cpack` in the build folder (or
# `cpack --config <build>/CPackConfig.cmake -B <out>`) packs the `recorder` install component
# into vellmore-recorder_<version>_<arch>.deb. Its Depends come from dpkg-shlibdeps over the binary,
# so they name exactly the runtime packages of the libraries it links.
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
string(CONCAT CPACK_COMPONENT_RECORDER_DESCRIPTION
  "Screen recorder for the Vellmore desktop app\n"
  "vellmore-recorder captures one display (or a region of it) or one window of an X11\n"
  "session, optionally with the audio the machine plays, into an MP4 file (H.264 and AAC).\n"
  "The desktop app runs it as a child process and talks to it with JSON lines on stdout and\n"
  "command words on stdin (/usr/share/doc/vellmore-recorder/protocol.md).")
include(CPack)
