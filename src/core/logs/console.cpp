/*
 * Writes log messages to the console through a line writer, dropping those whose level number
 * exceeds the configured one; an empty configuration keeps the current level.
 */
#include <ctime>

#include "base/core/json.h"
#include "core/logs/config_keys.h"
#include "core/logs/logs.h"

namespace logs {

base::Status ConsoleWriter::Init(std::string_view config) {
  if (config.empty()) return base::Status::Ok();
  ConfigKeys keys(config);
  keys.Int("level", level_);
  return keys.status();
}

base::Status ConsoleWriter::WriteMsg(std::string_view msg, int level) {
  if (level > level_) return base::Status::Ok();
  lg_.WriteLine(msg, std::time(nullptr));
  return base::Status::Ok();
}

}  // namespace logs
