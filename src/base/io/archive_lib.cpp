/*
 * Binds libarchive at run time: LoadArchiveLib opens the library by soname and fills a table of
 * function pointers, and Archive wraps it to keep one table for the process. A table is handed out
 * complete or not at all, so callers check the table pointer and not its fields.
 */
#include "base/io/archive_lib.h"

#include <mutex>

#ifndef NV_ARCHIVE_SONAME
#define NV_ARCHIVE_SONAME "libarchive.so.13"
#endif

namespace nv::base {

const char* ArchiveSoname() { return NV_ARCHIVE_SONAME; }

// `so` owns the open library until every lookup has succeeded; only then does the table take it
// over, so an early return drops both.
std::unique_ptr<ArchiveLib> LoadArchiveLib(const char* soname, std::string* error) {
  std::unique_ptr<SharedLib> so = SharedLib::Open(soname, error);
  if (so == nullptr) return nullptr;
  auto t = std::make_unique<ArchiveLib>();
  // The && chain stops at the first name that fails, leaving that lookup's message in *error. A
  // new function needs a field in the header and a line here; the compiler does not check that the
  // string names the same function as the field.
  const bool ok = so->Bind("archive_error_string", t->error_string, error) &&
                  so->Bind("archive_read_new", t->read_new, error) &&
                  so->Bind("archive_read_free", t->read_free, error) &&
                  so->Bind("archive_read_support_format_zip", t->read_support_format_zip, error) &&
                  so->Bind("archive_read_support_filter_all", t->read_support_filter_all, error) &&
                  so->Bind("archive_read_support_format_all", t->read_support_format_all, error) &&
                  so->Bind("archive_read_open_filename", t->read_open_filename, error) &&
                  so->Bind("archive_read_next_header", t->read_next_header, error) &&
                  so->Bind("archive_read_data_block", t->read_data_block, error) &&
                  so->Bind("archive_read_data_skip", t->read_data_skip, error) &&
                  so->Bind("archive_write_new", t->write_new, error) &&
                  so->Bind("archive_write_free", t->write_free, error) &&
                  so->Bind("archive_write_set_format_zip", t->write_set_format_zip, error) &&
                  so->Bind("archive_write_set_options", t->write_set_options, error) &&
                  so->Bind("archive_write_set_bytes_in_last_block", t->write_set_bytes_in_last_block, error) &&
                  so->Bind("archive_write_open_fd", t->write_open_fd, error) &&
                  so->Bind("archive_write_header", t->write_header, error) &&
                  so->Bind("archive_write_data", t->write_data, error) &&
                  so->Bind("archive_write_finish_entry", t->write_finish_entry, error) &&
                  so->Bind("archive_write_close", t->write_close, error) &&
                  so->Bind("archive_entry_new", t->entry_new, error) &&
                  so->Bind("archive_entry_free", t->entry_free, error) &&
                  so->Bind("archive_entry_filetype", t->entry_filetype, error) &&
                  so->Bind("archive_entry_hardlink", t->entry_hardlink, error) &&
                  so->Bind("archive_entry_pathname", t->entry_pathname, error) &&
                  so->Bind("archive_entry_perm", t->entry_perm, error) &&
                  so->Bind("archive_entry_copy_stat", t->entry_copy_stat, error) &&
                  so->Bind("archive_entry_unset_ctime", t->entry_unset_ctime, error) &&
                  so->Bind("archive_entry_update_pathname_utf8", t->entry_update_pathname_utf8, error) &&
                  so->Bind("archive_entry_update_symlink_utf8", t->entry_update_symlink_utf8, error) &&
                  so->Bind("archive_entry_set_size", t->entry_set_size, error);
  if (!ok) return nullptr;  // the library is closed again
  // The pointers are valid only while the library is open, so the table must own it.
  t->so = std::move(so);
  return t;
}

// `error` may be null here, and is left untouched on success.
const ArchiveLib* Archive(std::string* error) {
  static std::once_flag once;
  // Never freed: an archive may be written on a pool thread until the
  // process ends.
  static ArchiveLib* table = nullptr;
  static std::string failure;
  // Concurrent first callers block until the load ends. A failed load also uses up the flag, so it
  // is not retried. Both statics are written only in here, which is why they are read below
  // without a lock.
  std::call_once(once, [] { table = LoadArchiveLib(ArchiveSoname(), &failure).release(); });
  if (table == nullptr && error != nullptr) *error = failure;
  return table;
}

}  // namespace nv::base
