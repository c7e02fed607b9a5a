// The temporary-storage folder of the configuration (BasicData.TmpStorage):
// its default and the native folder behind a stored text. Thread-safe; only
// TmpStorageFolder takes a lock (callers of the others read the stored text
// under gConfigLock).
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

// The native folder of the configured temporary storage (read under
// gConfigLock), made with its parents when missing: where an upload part
// waits until its destination is known. "" when the stored text maps to no
// folder or the folder cannot be made.
std::string TmpStorageFolder();

}  // namespace header
