# The installation: korva (and the recorder) on the user's path, the engine and the audio tool in
# the directory korva names in ZEF_PATH, manual pages and documentation; and the Debian package
# of it all (cmake --build BUILD --target package).
install(TARGETS korva DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET rqrecord)
  install(TARGETS rqrecord DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS engine RQaudio DESTINATION ${RQ_TOOL_DIR})
install(FILES README.md BENCHMARKS.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.png")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "audio conferences between workstations")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Real-time audio conferences between workstations\n\
Several people talk to each other from their own workstations on one\n\
network: each starts korva, the first one opens a session and the others\n\
join it by naming the first host. A small window on every workstation has\n\
START and STOP buttons, a choice of codec (GSM, IMA ADPCM or PCM), volume\n\
and microphone sliders and reception statistics. Audio goes from every\n\
workstation directly to every other one, through PulseAudio or PipeWire.")
set(RQ_MAINTAINER "RQ conferencing developers <rqconf@localhost>" CACHE STRING
  "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RQ_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Library dependencies come from the installed binaries (dpkg-shlibdeps); the sound server is
# what the audio tool talks to by default.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/bench-output/" "/demo-output/"
  "/fuzz-findings/")
include(CPack)
