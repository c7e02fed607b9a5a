// libarchive, loaded on the first zip or upgrade archive instead of at start:
// the library and those it depends on (libxml2 with ICU, the compressors,
// nettle, ACLs) are mapped and relocated only when an archive is first
// written or read. The functions the file manager and the upgrade call sit
// in one typed table, looked up once.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

#include "base/io/shared_lib.h"

namespace nv::base {

// The library's functions, with the types its headers declare.
struct ArchiveLib {
  decltype(&::archive_error_string) error_string;
  // Reading.
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_format_zip) read_support_format_zip;
  decltype(&::archive_read_support_filter_all) read_support_filter_all;
  decltype(&::archive_read_support_format_all) read_support_format_all;
  decltype(&::archive_read_open_filename) read_open_filename;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data_block) read_data_block;
  decltype(&::archive_read_data_skip) read_data_skip;
  // Writing.
  decltype(&::archive_write_new) write_new;
  decltype(&::archive_write_free) write_free;
  decltype(&::archive_write_set_format_zip) write_set_format_zip;
  decltype(&::archive_write_set_options) write_set_options;
  decltype(&::archive_write_set_bytes_in_last_block) write_set_bytes_in_last_block;
  decltype(&::archive_write_open_fd) write_open_fd;
  decltype(&::archive_write_header) write_header;
  decltype(&::archive_write_data) write_data;
  decltype(&::archive_write_finish_entry) write_finish_entry;
  decltype(&::archive_write_close) write_close;
  // Entries.
  decltype(&::archive_entry_new) entry_new;
  decltype(&::archive_entry_free) entry_free;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_perm) entry_perm;
  decltype(&::archive_entry_copy_stat) entry_copy_stat;
  decltype(&::archive_entry_unset_ctime) entry_unset_ctime;
  decltype(&::archive_entry_update_pathname_utf8) entry_update_pathname_utf8;
  decltype(&::archive_entry_update_symlink_utf8) entry_update_symlink_utf8;
  decltype(&::archive_entry_set_size) entry_set_size;
  std::unique_ptr<SharedLib> so;  // kept open for the life of the process
};

// The library's name as the loader looks it up (its soname, set by the build).
const char* ArchiveSoname();

// Opens `soname` and looks up every function of the table; nullptr, with a
// message naming the library and the cause in *error, when the library is
// missing or lacks a function (nothing stays loaded then). Any thread.
std::unique_ptr<ArchiveLib> LoadArchiveLib(const char* soname, std::string* error);

// The table for ArchiveSoname(), loaded on the first call and kept; nullptr
// when that failed, with the reason in *error ("cannot load
// libarchive.so.13: ...", the same on every later call). Any thread.
const ArchiveLib* Archive(std::string* error);

}  // namespace nv::base
