/*
 * Test fixture that creates a unique directory under the system temp path and makes it the working
 * directory while a test runs. Write and Read move raw bytes by names relative to that directory.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tolvane {

// A fresh directory that is the current directory for the test's lifetime.
class InTempDir : public ::testing::Test {
 protected:
  InTempDir() {
    previous_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    std::filesystem::current_path(dir_);
  }
  ~InTempDir() override {
    // The old directory is restored before removal, so the tree being deleted is never the current
    // directory.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }

 public:
  static void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }
  static std::string Read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 protected:
  std::filesystem::path dir_;

 private:
  std::filesystem::path previous_;
};

}  // namespace tolvane
