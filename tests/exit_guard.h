// A library call that ends the process in the middle of a test would end the run with status 0,
// as if every test had passed; such an exit is turned into a failure. A forked child that is
// meant to end that way clears insideTest first.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

inline std::atomic<bool> insideTest{false};

class ExitGuard : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { insideTest = true; }
    void OnTestEnd(const testing::TestInfo&) override { insideTest = false; }
};

[[maybe_unused]] inline const bool exitGuarded = [] {
    std::atexit([] {
        if (!insideTest) return;
        // On standard output: standard error may be captured by the test at this moment.
        std::fputs("\nthe process ended inside a test\n", stdout);
        std::fflush(stdout);
        std::_Exit(1);
    });
    testing::UnitTest::GetInstance()->listeners().Append(new ExitGuard);
    return true;
}();
