// One row of a file listing or search, as the file-manager pages and the
// share-link folder view send it to the browser. The JSON keys are the field
// names exactly, in field order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/json.h"

namespace header {

struct FileInfo {
  std::string Path;       // the entry's full path, "D:/data/a.txt"; drive rows "C:/"
  std::string Name;       // the entry's own name; drive rows the letter alone
  std::string ShortName;  // Name cut to 19 bytes + "..." when longer than 26 bytes
  std::string PrevName;   // search rows: the folder that holds the hit
  bool IsDir = false;
  bool IsPic = false;
  bool IsWord = false;
  bool IsExcel = false;
  bool IsPpt = false;
  bool IsPdf = false;
  bool IsTxt = false;
  bool IsRar = false;
  bool IsVideo = false;
  bool IsMusic = false;
  bool IsOpen = false;    // always false
  std::string Size;       // "12.5K", "37项", "0B"
  int64_t RealSize = 0;
  std::string ModTime;    // "2024-05-06 07:08:09" or with " +0800 CST"; "none" in drive rows
};

void to_json(nv::base::json& j, const FileInfo& f);
// The same object, its texts taken from `f` rather than copied.
nv::base::json ToJson(FileInfo&& f);
// The rows as a JSON list of those objects, taken from `rows` (left empty).
nv::base::json ToJsonList(std::vector<FileInfo>&& rows);

// Appends the row as the JSON writer writes to_json's object (compact, keys in
// field order): what a listing of thousands of rows writes without building
// the JSON values first.
void AppendJson(std::string& out, const FileInfo& f);
// Appends the rows as the JSON writer writes a list of them; "null" when there
// are none, as the listing replies send an empty list.
void AppendJsonRowsOrNull(std::string& out, const std::vector<FileInfo>& rows);

}  // namespace header
