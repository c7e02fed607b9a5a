#include "filemgr/header/fileInfo.h"

namespace header {

void to_json(nv::base::json& j, const FileInfo& f) {
  j = nv::base::json{{"Path", f.Path},       {"Name", f.Name},       {"ShortName", f.ShortName},
                     {"PrevName", f.PrevName}, {"IsDir", f.IsDir},     {"IsPic", f.IsPic},
                     {"IsWord", f.IsWord},   {"IsExcel", f.IsExcel}, {"IsPpt", f.IsPpt},
                     {"IsPdf", f.IsPdf},     {"IsTxt", f.IsTxt},     {"IsRar", f.IsRar},
                     {"IsVideo", f.IsVideo}, {"IsMusic", f.IsMusic}, {"IsOpen", f.IsOpen},
                     {"Size", f.Size},       {"RealSize", f.RealSize}, {"ModTime", f.ModTime}};
}

}  // namespace header
