# The Debian package: built once per test run by the fixture test package_build into package/ of
# this directory, then read back, unpacked and run by package_test. CPack first brings the whole
# build up to date, which after a full build does nothing. The fixture needs dpkg-dev
# (dpkg-shlibdeps); package_test needs dpkg-deb, mandoc, objdump, Xvfb and xdotool.
set(packageDir ${CMAKE_CURRENT_BINARY_DIR}/package)
add_test(NAME package_build
  COMMAND sh -c "rm -rf \"$0\" && exec \"$1\" -G DEB -B \"$0\" --config \"$2\""
    ${packageDir} ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
set_tests_properties(package_build PROPERTIES FIXTURES_SETUP rq_package TIMEOUT 900
  LABELS package)

file(RELATIVE_PATH packageToolDir ${CMAKE_INSTALL_FULL_BINDIR}
  ${CMAKE_INSTALL_FULL_LIBEXECDIR}/${PROJECT_NAME})
rq_test(NAME package_test SOURCES package_test.cpp
  LIBS korva_install rqaudio_core audio_quality X11::X11 LABELS package netns gui TIMEOUT 300
  PROGRAMS korva DEPENDS engine RQaudio
  DEFINES PACKAGE_DIR="${packageDir}" PACKAGE_NAME="${PROJECT_NAME}"
    PACKAGE_VERSION="${PROJECT_VERSION}" SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KORVA_TOOL_DIR="${packageToolDir}"
    RQRECORD_PATH="$<$<TARGET_EXISTS:rqrecord>:$<TARGET_FILE:rqrecord>>"
  PROPERTIES FIXTURES_REQUIRED rq_package)
