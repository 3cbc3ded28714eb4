# The session-manager interface and its registry client: against stand-ins for an engine that
# serves managers and for the registry on port 4998, and against the real engine, which refuses
# managers. Each test runs in a network namespace of its own.
add_executable(session_test session_test.cpp session_server_test.cpp)
target_link_libraries(session_test zef GTest::gtest_main)
target_compile_definitions(session_test PRIVATE ENGINE_PATH="$<TARGET_FILE:engine>")
add_dependencies(session_test engine)
gtest_discover_tests(session_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
