// The console handlers of favourites and share links: the owners' lists and
// changes, and the visitors' routes, which need no console account. Every
// handler runs on the console's handler pool as a plain function; the
// stores (share/file) own their locking.
//
// A visitor who gives a link's password keeps in the session cookie a digest
// of it keyed with the console's session secret (never the password), under
// the key of the share ID; the link's password is compared with the digest
// in constant time. A restart changes the secret and empties the table of
// IDs entered since the start, so every visitor is asked again; a changed
// password asks again too. Password tries are slowed per link and per peer
// address by a short growing wait between tries.
#pragma once

#include "base/http/request.h"
#include "console/controllers/access.h"

namespace controllers {

namespace http = nv::base::http;

// GET "get-collect/*t", POST "add-collect", "delete-collect", "update-collect".
void CollectGet(http::Request& req, http::Response& res);
void AddCollectPost(http::Request& req, http::Response& res, const FileCall& call);
void DeleteCollectPost(http::Request& req, http::Response& res);
void UpdateCollectPost(http::Request& req, http::Response& res);

// GET "get-shareLink/*t", POST "add-shareLink", "update-shareLink",
// "delete-shareLink", "update-shareLinkUrl".
void ShareLinkGet(http::Request& req, http::Response& res);
void AddShareLinkPost(http::Request& req, http::Response& res, const FileCall& call);
void UpdateShareLinkPost(http::Request& req, http::Response& res);
void DeleteShareLinkPost(http::Request& req, http::Response& res);
void UpdateShareLinkUrlPost(http::Request& req, http::Response& res);

// The owners' file steps: the form's "path" in the owner's root.
inline constexpr FileStep kAddCollect{
    .from = FileStep::kForm,
    .switchOffNote = "add collect file failed, user file switch or globel file switch is off",
    .outsideNote = "add collect file failed, path permissions error({}, {})"};
inline constexpr FileStep kAddShareLink{
    .from = FileStep::kForm,
    .switchOffNote = "add share link failed, user file switch or globel file switch is off",
    .outsideNote = "add share link failed, path permissions error({}, {})"};

// The visitors: POST "auth-shareLink", GET "share-fileManagement/*p",
// "online-shareFile", "download-shareFile". The three GET routes take their
// link through the share-link step (kShareLink): the link check, expiry
// and password, then the link's object resolved once in its owner's current
// root (a link outside it serves nothing) and, on the folder page, the
// query's "path" resolved below that object.
void AuthShareLinkPost(http::Request& req, http::Response& res);
void ShareFileManagementGet(http::Request& req, http::Response& res, const FileCall& call);
void OnlineShareFileGet(http::Request& req, http::Response& res, const FileCall& call);
void DownloadShareFileGet(http::Request& req, http::Response& res, const FileCall& call);

// The steps of the three routes: `field` names the query field of the share
// ID; `switchOffNote` starts the routes' own user-log entries ("" the folder
// page's).
inline constexpr FileStep kShareFolder{.from = FileStep::kShareLink, .field = "shareID"};
inline constexpr FileStep kOnlineShareFile{
    .from = FileStep::kShareLink, .field = "id", .switchOffNote = "open share file error"};
inline constexpr FileStep kDownloadShareFile{
    .from = FileStep::kShareLink, .field = "id", .switchOffNote = "download share file error"};

// Registers the share-link step (SetShareLinkStep) and, for the file
// manager's upload and create steps, the link check, the entered password
// and the password page (SetShareVisitorHooks).
void RegisterShareVisitor();

}  // namespace controllers
