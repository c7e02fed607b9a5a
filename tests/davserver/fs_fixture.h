// A temporary folder tree for file-system tests, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/drive.h"

namespace davtest {

// A base for fixtures that need real files. The helpers take names relative to dir_, so a derived
// fixture that overrides SetUp has to call this one first.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/davtest-XXXXXX";
    // mkdtemp writes the chosen name over the X's, hence the writable array. On failure the
    // assertion returns here and dir_ stays empty.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  void MkDir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
  void Write(const std::string& rel, const std::string& data) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << data;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(Path(rel)); }
  // The Windows-form path of a folder of the tree.
  std::string Win(const std::string& rel) const {
    // value() throws if the path has no Windows form. The length test below keeps a drive root
    // such as "D:/" whole.
    std::string p = nv::platform::FromNative(Path(rel)).value();
    while (p.size() > 3 && p.back() == '/') p.pop_back();
    return p;
  }

  std::string dir_;
};

}  // namespace davtest
