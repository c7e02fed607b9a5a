// The visitor's page of a shared folder, its rows written into the page as
// the listing makes them: a folder of thousands of entries is neither kept
// as rows nor turned into a JSON list first. Any thread; one page is made by
// one thread.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/json.h"
#include "base/core/status.h"
#include "console/web/templates.h"
#include "filemgr/header/fileInfo.h"
#include "filemgr/oper/file.h"

namespace controllers {

// The fields of a listing row, named and ordered as its JSON object
// (header::ToJson), and the row's values for them.
inline constexpr size_t kFolderRowFields = 18;
std::span<const std::string_view> FolderRowFields();
void FolderRowValues(const header::FileInfo& row, std::array<web::RowValue, kFolderRowFields>& out);

// Takes a listing's rows for page `page`, whose section `key` shows them and
// whose `countKey` is their number; `data` is the rest of the page data.
// Page() is then the page as web::Render gives it with data[key] the rows'
// JSON list and data[countKey] their number. Where the page cannot be
// written a row at a time (web::ListWriter), the rows are kept and rendered.
class FolderPageRows final : public oper::RowSink {
 public:
  FolderPageRows(std::string_view page, std::string_view key, std::string_view countKey, nv::base::json data);
  void Begin(size_t most) override;
  void Take(const header::FileInfo& row) override;
  // The page once the listing is done; fails as web::Render does.
  nv::base::Result<std::string> Page();

 private:
  std::string page_, key_, count_key_;
  nv::base::json data_;
  std::unique_ptr<web::ListWriter> writer_;
  std::array<web::RowValue, kFolderRowFields> values_;
  std::vector<header::FileInfo> kept_;  // without a writer
};

}  // namespace controllers
