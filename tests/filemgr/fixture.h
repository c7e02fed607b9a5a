// A scratch folder mapped as drive D: and a clean configuration, for tests
// of the file manager's disk operations.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <string_view>

class DriveFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Native path of a Windows-form path under D:.
  std::string Native(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  void MakeDir(std::string_view rel) const;
  void MakeFile(std::string_view rel, std::string_view content = "") const;
  void SetTime(std::string_view rel, time_t sec, long nsec) const;

  std::string root_;  // native folder behind D:
};
