/*
 * Writes listing rows as JSON in two ways that have to agree on every key and its order: as JSON
 * values, or as characters appended straight to a string. ToJsonList moves each row through
 * ToJson, and to_json feeds ToJson a copy; AppendJsonRowsOrNull goes through AppendJson and builds
 * no values. The keys are spelled out by hand in both, so a new field must be added to each at the
 * same position.
 */
#include "filemgr/header/fileInfo.h"

#include "base/core/json_fields.h"

namespace header {

nv::base::json ToJson(FileInfo&& f) {
  // Built in place with room for every field: a listing makes thousands.
  nv::base::json j = nv::base::json::object();
  auto& o = j.get_ref<nv::base::json::object_t&>();
  // One slot for each of the 18 appends below; raise it when a field is added, or the object has
  // to grow again.
  o.reserve(18);
  o.emplace_back("Path", std::move(f.Path));
  o.emplace_back("Name", std::move(f.Name));
  o.emplace_back("ShortName", std::move(f.ShortName));
  o.emplace_back("PrevName", std::move(f.PrevName));
  o.emplace_back("IsDir", f.IsDir);
  o.emplace_back("IsPic", f.IsPic);
  o.emplace_back("IsWord", f.IsWord);
  o.emplace_back("IsExcel", f.IsExcel);
  o.emplace_back("IsPpt", f.IsPpt);
  o.emplace_back("IsPdf", f.IsPdf);
  o.emplace_back("IsTxt", f.IsTxt);
  o.emplace_back("IsRar", f.IsRar);
  o.emplace_back("IsVideo", f.IsVideo);
  o.emplace_back("IsMusic", f.IsMusic);
  o.emplace_back("IsOpen", f.IsOpen);
  o.emplace_back("Size", std::move(f.Size));
  o.emplace_back("RealSize", f.RealSize);
  o.emplace_back("ModTime", std::move(f.ModTime));
  return j;
}

void to_json(nv::base::json& j, const FileInfo& f) { j = ToJson(FileInfo(f)); }

nv::base::json ToJsonList(std::vector<FileInfo>&& rows) {
  nv::base::json list = nv::base::json::array();
  auto& a = list.get_ref<nv::base::json::array_t&>();
  a.reserve(rows.size());
  for (FileInfo& r : rows) a.push_back(ToJson(std::move(r)));
  // Moving the elements out leaves the vector its old length, so the emptied rows are dropped
  // here.
  rows = {};
  return list;
}

void AppendJson(std::string& out, const FileInfo& f) {
  nv::base::JsonFields row(out);
  row.Text("Path", f.Path).Text("Name", f.Name).Text("ShortName", f.ShortName).Text("PrevName", f.PrevName);
  row.Bool("IsDir", f.IsDir).Bool("IsPic", f.IsPic).Bool("IsWord", f.IsWord).Bool("IsExcel", f.IsExcel);
  row.Bool("IsPpt", f.IsPpt).Bool("IsPdf", f.IsPdf).Bool("IsTxt", f.IsTxt).Bool("IsRar", f.IsRar);
  row.Bool("IsVideo", f.IsVideo).Bool("IsMusic", f.IsMusic).Bool("IsOpen", f.IsOpen);
  row.Text("Size", f.Size).Int("RealSize", f.RealSize).Text("ModTime", f.ModTime);
  row.End();
}

void AppendJsonRowsOrNull(std::string& out, const std::vector<FileInfo>& rows) {
  // No rows give null here, while ToJsonList gives [] for them.
  if (rows.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    AppendJson(out, rows[i]);
  }
  out += ']';
}

}  // namespace header
