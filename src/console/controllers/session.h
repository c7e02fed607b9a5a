// Who is calling: the session of the signed cookie "mySession", the loopback
// login, the administrator test, and the login and error pages. Which routes
// need a session or an administrator: access.h. The answers: reply.h.
// All functions run on the handler's thread and may be called from any
// number of handlers at once (the user list is read under gConfigLock).
#pragma once

#include <string>
#include <string_view>

#include "base/core/json.h"
#include "base/http/request.h"

namespace controllers {

namespace http = nv::base::http;
using nv::base::json;

// The tail of a page route that asks for its JSON form.
inline constexpr std::string_view gApiSuffix = "/api";
// The session key of the logged-in user's name: "user" + 8 random letters and
// digits, chosen at every start (set by the console's start-up).
const std::string& SessionKey();
// The pseudo-user of the loopback login: an administrator with root "/".
inline constexpr std::string_view kLoopbackUser = "nologin";

struct Session {
  bool isLogin = false;
  std::string username;
  std::string root;
};

// (true, the session's user, GetRootDir of it) when the cookie holds a user
// whose login has not ended by a logout since; else (true, "nologin", "/") for
// a loopback peer (127.0.0.1 or ::1 as the socket reports it, never a header;
// a connection this process dialled itself does not count) while LoAuthLogin
// is on, unless the browser says the request comes from a page of another
// origin (web::FromOtherOrigin); else (false, "", "").
Session GetSession(http::Request& req);
// True for the super administrator's name, for "nologin", and for an account
// whose IsAdmin flag is set; false for a name no account has.
bool IsAdmin(const std::string& user);
// The mobile test on a User-Agent text (phones and tablets).
bool IsMobile(std::string_view user_agent);

// The login page (logs out and redirects 301 to "/" when a session exists).
void LoginGet(http::Request& req, http::Response& res);
// Stores the user name in the session; the cookie goes with this answer.
void SetSession(http::Request& req, http::Response& res, const std::string& user);
// The link login of the file-manager pages: the query's "user" and "token"
// (the digest rearranged; a token of another length is the digest itself)
// checked like a form login; on success the session is set. Writes no answer.
void LinkLogin(http::Request& req, http::Response& res);
// Removes the user name (other values stay) and ends the user's login on the
// server: every session of that account, copies of this cookie included, has
// no user afterwards. The cookie goes with this answer.
void DelSession(http::Request& req, http::Response& res);
// Other values of the same session (share-link passwords by share ID).
std::string SessionGet(http::Request& req, const std::string& key);
void SessionSet(http::Request& req, http::Response& res, const std::string& key, const std::string& value);
// HMAC-SHA256 of `data` keyed with the session secret of this start, in
// lower-case hex: a value a session may hold in place of a secret.
std::string SessionDigest(std::string_view data);

// The error page err.html with `msg`.
void ErrorGet(http::Request& req, http::Response& res, std::string_view msg);

}  // namespace controllers
