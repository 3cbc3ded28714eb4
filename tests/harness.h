// Test harness for the real programs, gathered in one include: descriptors, scratch files,
// child processes, network namespaces, datagrams, waiting, and stand-ins for the Korva
// framework and for applications and engines on the control port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/common.h"
#include "tests/harness/control_peers.h"
#include "tests/harness/datagrams.h"
#include "tests/harness/eventually.h"
#include "tests/harness/fake_korva.h"
#include "tests/harness/fd.h"
#include "tests/harness/namespaces.h"
#include "tests/harness/processes.h"
#include "tests/harness/temp_dir.h"
#include "tests/net.h"
