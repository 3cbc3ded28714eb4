// Waiting in tests: polling a condition until it holds or a time-out passes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace harness {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls until done() holds; false when it still does not after timeout.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace harness
