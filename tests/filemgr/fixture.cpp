/*
 * Gives each test a fresh temporary folder mapped as drive D: and an empty configuration, then
 * unmaps and deletes it. The helpers write below root_, so they need SetUp to have run.
 */
#include "fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/header/config.h"
#include "platform/drive.h"

void DriveFixture::SetUp() {
  // mkdtemp writes the chosen name into this buffer, so it must be a writable array.
  char tmpl[] = "/tmp/nvfm-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  root_ = tmpl;
  nv::platform::MapDrive('D', root_);
  std::lock_guard lock(header::gConfigLock);
  header::TotalData = header::TotalAllData{};
}

void DriveFixture::TearDown() {
  nv::platform::MapDrive('D', "");
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void DriveFixture::MakeDir(std::string_view rel) const {
  std::filesystem::create_directories(Native(rel));
}

void DriveFixture::MakeFile(std::string_view rel, std::string_view content) const {
  std::filesystem::path p = Native(rel);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

void DriveFixture::SetTime(std::string_view rel, time_t sec, long nsec) const {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  // With AT_SYMLINK_NOFOLLOW a link gets the time itself, not its target.
  ASSERT_EQ(::utimensat(AT_FDCWD, Native(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}
