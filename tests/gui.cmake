# The audio tool on a virtual X server, attached to the real engine and driven through its window
# with xdotool as a person would. Needs Xvfb, xdotool and setpriv at run time, and ImageMagick's
# import when RQ_SCREENSHOTS=DIR asks for screenshots.
find_package(X11 REQUIRED)
add_executable(gui_test gui_test.cpp)
target_link_libraries(gui_test zef GTest::gtest_main X11::X11)
target_compile_definitions(gui_test PRIVATE
  ENGINE_PATH="$<TARGET_FILE:engine>" RQAUDIO_PATH="$<TARGET_FILE:RQaudio>")
add_dependencies(gui_test engine RQaudio)
gtest_discover_tests(gui_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300)
