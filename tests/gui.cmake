# The audio tool on a virtual X server, attached to the real engine and driven through its window
# with xdotool as a person would. Needs Xvfb, xdotool and setpriv at run time, and ImageMagick's
# import when RQ_SCREENSHOTS=DIR asks for screenshots.
find_package(X11 REQUIRED)
rq_test(NAME gui_test SOURCES gui_test.cpp LIBS zef X11::X11 LABELS gui netns TIMEOUT 300
  PROGRAMS engine RQaudio)
