/*
 * Turns a folder listing into a page, either streaming each row through a ListWriter or, when none
 * can be opened, collecting the rows and rendering them at the end. The listing calls Begin once,
 * then Take for each row, and Page comes last.
 */
#include "share/controllers/folderPage.h"

#include <utility>

namespace controllers {

namespace {

// FolderRowValues fills its values by position, so both lists must change together.
constexpr std::array<std::string_view, kFolderRowFields> kFields = {
    "Path",  "Name",  "ShortName", "PrevName", "IsDir",   "IsPic",   "IsWord", "IsExcel", "IsPpt",
    "IsPdf", "IsTxt", "IsRar",     "IsVideo",  "IsMusic", "IsOpen",  "Size",   "RealSize", "ModTime"};

// The value only views the text, so the row must outlive its use.
web::RowValue Text(std::string_view t) { return {web::RowValue::Kind::kText, t, false, 0}; }
web::RowValue Flag(bool b) { return {web::RowValue::Kind::kFlag, {}, b, 0}; }

}  // namespace

std::span<const std::string_view> FolderRowFields() { return kFields; }

void FolderRowValues(const header::FileInfo& f, std::array<web::RowValue, kFolderRowFields>& out) {
  out = {Text(f.Path),    Text(f.Name),     Text(f.ShortName), Text(f.PrevName), Flag(f.IsDir),  Flag(f.IsPic),
         Flag(f.IsWord),  Flag(f.IsExcel),  Flag(f.IsPpt),     Flag(f.IsPdf),    Flag(f.IsTxt),  Flag(f.IsRar),
         Flag(f.IsVideo), Flag(f.IsMusic),  Flag(f.IsOpen),    Text(f.Size),
         web::RowValue{web::RowValue::Kind::kNumber, {}, false, f.RealSize}, Text(f.ModTime)};
}

FolderPageRows::FolderPageRows(std::string_view page, std::string_view key, std::string_view countKey,
                               nv::base::json data)
    : page_(page), key_(key), count_key_(countKey), data_(std::move(data)) {}

void FolderPageRows::Begin(size_t most) {
  // The page's head shows the count before the rows: it is taken to be all
  // of them, and the head is made again in the rare case that some could not
  // be shown after all.
  data_[count_key_] = most;
  // Opened after the count is set, because the page data is handed over here.
  writer_ = web::ListWriter::Open(page_, key_, kFields, data_);
  if (!writer_) kept_.reserve(most);
}

void FolderPageRows::Take(const header::FileInfo& row) {
  if (!writer_) return kept_.push_back(row);
  FolderRowValues(row, values_);
  writer_->Row(values_);
}

nv::base::Result<std::string> FolderPageRows::Page() {
  if (writer_) {
    // The rows really written replace the estimate: with 5 announced and 4 taken, the count
    // becomes 4.
    data_[count_key_] = writer_->rows();
    return writer_->Finish(data_);
  }
  // Counted before the move below empties kept_, which also means Page can be called only once.
  data_[count_key_] = kept_.size();
  data_[key_] = header::ToJsonList(std::move(kept_));
  return web::Render(page_, data_);
}

}  // namespace controllers
