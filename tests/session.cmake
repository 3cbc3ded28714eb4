# The session-manager interface and its registry client: against stand-ins for an engine that
# serves managers and for the registry on port 4998, and against the real engine, which refuses
# managers. Each test runs in a network namespace of its own.
rq_test(NAME session_test SOURCES session_test.cpp session_server_test.cpp LIBS zef
  LABELS netns TIMEOUT 120 PROGRAMS engine)
