// Checks for code run in a forked child (EXPECT_EXIT), where gtest assertions
// do not reach the parent: mismatches are collected as text and reported
// through the child's exit.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

class ChildChecks {
  public:
    template <typename A, typename B>
    void equal(const char* what, const A& got, const B& want) {
        if (!(got == want)) {
            failures_ += std::string(what) + ": got " + ::testing::PrintToString(got) + ", want " +
                         ::testing::PrintToString(want) + "\n";
        }
    }
    // Ends the child: status 0 when every check held, else 1 with the
    // mismatches on standard error for the parent's report.
    [[noreturn]] void finish() {
        fflush(stdout);
        if (!failures_.empty()) {
            fputs(failures_.c_str(), stderr);
            fflush(stderr);
            _exit(1);
        }
        _exit(0);
    }

  private:
    std::string failures_;
};
