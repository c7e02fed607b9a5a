#include "filemgr/header/fileInfo.h"

#include <charconv>

namespace header {

void to_json(nv::base::json& j, const FileInfo& f) {
  j = nv::base::json{{"Path", f.Path},       {"Name", f.Name},       {"ShortName", f.ShortName},
                     {"PrevName", f.PrevName}, {"IsDir", f.IsDir},     {"IsPic", f.IsPic},
                     {"IsWord", f.IsWord},   {"IsExcel", f.IsExcel}, {"IsPpt", f.IsPpt},
                     {"IsPdf", f.IsPdf},     {"IsTxt", f.IsTxt},     {"IsRar", f.IsRar},
                     {"IsVideo", f.IsVideo}, {"IsMusic", f.IsMusic}, {"IsOpen", f.IsOpen},
                     {"Size", f.Size},       {"RealSize", f.RealSize}, {"ModTime", f.ModTime}};
}

namespace {

void Bool(std::string& out, std::string_view key, bool v) {
  out += key;
  out += v ? "true" : "false";
}

}  // namespace

void AppendJson(std::string& out, const FileInfo& f) {
  out += "{\"Path\":";
  nv::base::JsonAppendString(out, f.Path);
  out += ",\"Name\":";
  nv::base::JsonAppendString(out, f.Name);
  out += ",\"ShortName\":";
  nv::base::JsonAppendString(out, f.ShortName);
  out += ",\"PrevName\":";
  nv::base::JsonAppendString(out, f.PrevName);
  Bool(out, ",\"IsDir\":", f.IsDir);
  Bool(out, ",\"IsPic\":", f.IsPic);
  Bool(out, ",\"IsWord\":", f.IsWord);
  Bool(out, ",\"IsExcel\":", f.IsExcel);
  Bool(out, ",\"IsPpt\":", f.IsPpt);
  Bool(out, ",\"IsPdf\":", f.IsPdf);
  Bool(out, ",\"IsTxt\":", f.IsTxt);
  Bool(out, ",\"IsRar\":", f.IsRar);
  Bool(out, ",\"IsVideo\":", f.IsVideo);
  Bool(out, ",\"IsMusic\":", f.IsMusic);
  Bool(out, ",\"IsOpen\":", f.IsOpen);
  out += ",\"Size\":";
  nv::base::JsonAppendString(out, f.Size);
  out += ",\"RealSize\":";
  char num[24];
  out.append(num, std::to_chars(num, num + sizeof num, f.RealSize).ptr);
  out += ",\"ModTime\":";
  nv::base::JsonAppendString(out, f.ModTime);
  out += '}';
}

void AppendJsonRowsOrNull(std::string& out, const std::vector<FileInfo>& rows) {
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
