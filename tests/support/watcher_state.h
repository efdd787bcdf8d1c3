// The watcher's process-wide state for in-process tests, put back to its
// start values or set as a frame and the settings would set it, and the
// fixture of every test that calls the watcher inside the test process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "in_process.h"

// Zero-fills the station table, the mode, the current texts and the
// settings, as at program start.
void reset_watcher_state();

// Fills the four settings slots, as the loader would.
void set_settings(const std::string& server, const std::string& recipients,
                  const std::string& sender, const std::string& subject);

// Sets the texts of the frame in hand.
void set_frame(const std::string& mac, const std::string& ip);

// Fresh watcher state and a fresh working folder, the test's own, for every
// test: the watcher reads and writes its files in the working folder.
class WatcherTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Path of `name` in the working folder.
    std::string path_of(const std::string& name) const { return work_.file(name); }

    TempDir work_;

  private:
    std::unique_ptr<WorkingDirectory> cwd_;
};
