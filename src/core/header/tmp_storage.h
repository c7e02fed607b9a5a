// The temporary-storage folder of the configuration (BasicData.TmpStorage):
// its default and the native folder behind a stored text. Thread-safe; takes
// no lock (callers read the stored text under gConfigLock).
#pragma once

#include <string>

namespace header {

// The default folder: `exeDir` + "/tmpStorage" in the system's path form
// ("C:/..."), as file-manager replies and root tests use it; "./tmpStorage"
// when `exeDir` is empty.
std::string TmpStorageDefault(const std::string& exeDir);

// The native folder of a stored text: a drive-form text mapped to its native
// path ("" when its drive is not mapped), any other text as it is.
std::string TmpStorageNative(const std::string& stored);

}  // namespace header
