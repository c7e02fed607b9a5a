// The settings area: the settings page and the four settings forms (console
// protocol and port, program-log and user-log retention, automatic-port rules
// of the local tunnel server, temporary storage), each validated, stored,
// saved, recorded in the user-action log and applied where the running
// process can take it. The checks are plain functions so that they read like
// the rules they implement; the handlers run on the handler pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/status.h"
#include "base/http/fwd.h"

namespace controllers {

// ---- Checks -------------------------------------------------------------------
// One item of a valid-port list: a port ("<item> is invalid(<port check's
// text>)" otherwise) or a range "a-b" with both ends valid and b >= a
// ("<item> is invalid" otherwise).
base::Status parsePerPort(std::string_view item);
// A whole list: items joined by ","; the first failing item is the answer.
base::Status parseMappingPort(std::string_view list);

// A decimal integer as the settings forms read it: an optional sign and
// digits that fit 64 bits, nothing else.
std::optional<int64_t> ParseDecimal(std::string_view text);

// The console protocol and port form; on success the port.
base::Result<int64_t> CheckWebProtocolForm(std::string_view protocol, std::string_view webPort);

struct LogSettings {
  std::string level;
  int64_t day = 0;
  int64_t userLogDay = 0;
};
base::Result<LogSettings> CheckLogConfigForm(std::string_view level, std::string_view day,
                                             std::string_view userlogday);

// The first three checks of the temporary-storage form; on success the age.
base::Result<int64_t> CheckTmpStorageForm(std::string_view folder, std::string_view time);

// A refusal as the formatting library prints a map with sorted keys:
// "map[errCode:1 errMsg:<text>]".
std::string ReplyMapText(const base::Status& st);

// The link-login token made from a password digest: a digest of 32
// characters is rearranged by swapping its four 8-character blocks as
// (2, 0, 3, 1); any other text is used unchanged. LinkTokenToDigest undoes it.
std::string DigestToLinkToken(std::string_view digest);
std::string LinkTokenToDigest(std::string_view token);

// ---- Handlers ----------------------------------------------------------------
void SettingGet(nv::base::http::Request& req, nv::base::http::Response& res);
void UpdateWebProtocol(nv::base::http::Request& req, nv::base::http::Response& res);
void UpdateLogConfig(nv::base::http::Request& req, nv::base::http::Response& res);
void UpdatePortConfig(nv::base::http::Request& req, nv::base::http::Response& res);
void UpdateTmpStorage(nv::base::http::Request& req, nv::base::http::Response& res);
void CloseFileService(nv::base::http::Request& req, nv::base::http::Response& res);
void OpenFileService(nv::base::http::Request& req, nv::base::http::Response& res);

}  // namespace controllers
