// The file-service switches of the settings: the file service as a whole,
// the loopback login and the address of the online-office document server.
// Each changes one field of BasicData, saves the configuration when it
// changed (a failed save answers {1, "save config failed(...)"} and leaves
// the field as the file holds it) and writes a user-log entry. Administrators
// only (the route table's access); handlers run on the handler pool.
#pragma once

#include <chrono>

#include "base/http/request.h"

namespace controllers {

namespace http = nv::base::http;

// How long the test of a new office address may take, the whole exchange.
inline constexpr std::chrono::milliseconds kOfficeUrlTestTime{1000};

void StartFileService(http::Request& req, http::Response& res);   // POST start-fileService
void StopFileService(http::Request& req, http::Response& res);    // POST stop-fileService
void StartLoAuthLogin(http::Request& req, http::Response& res);   // POST start-loAuthLogin
void StopLoAuthLogin(http::Request& req, http::Response& res);    // POST stop-loAuthLogin
// POST update-fileSetting, field "officeUrl": a non-empty address must pass
// oper::CheckOfficeUrl within kOfficeUrlTestTime (a refusal answers {1, its
// text}, logs no user entry and keeps the stored address); an empty one
// clears the address without a test.
void UpdateFileSetting(http::Request& req, http::Response& res);

}  // namespace controllers
