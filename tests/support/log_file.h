// The process log sent to a file while a test reads what a run logged.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "frame/log/log.h"
#include "support/files.h"

namespace core::testing {

// From construction the log goes to `path` (info and above); Finish (or the end of the object) sends it back to
// standard error. The file is read only after that, so every line the run wrote is in it.
class LogFile {
 public:
  explicit LogFile(std::string path) : path_(std::move(path)) {
    log::Options o;
    o.level = 4;
    o.output = "file";
    o.output_file = path_;
    EXPECT_TRUE(log::InitLogger(o).has_value());
  }
  ~LogFile() { Restore(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Sends the log back to standard error; what was written to the file.
  std::string Finish() {
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    if (restored_) return;
    restored_ = true;
    log::Options back;
    back.output = "stderr";
    EXPECT_TRUE(log::InitLogger(back).has_value());
  }

  std::string path_;
  bool restored_ = false;
};

}  // namespace core::testing
