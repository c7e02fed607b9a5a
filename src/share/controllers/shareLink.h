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

namespace controllers {

namespace http = nv::base::http;

// GET "get-collect/*t", POST "add-collect", "delete-collect", "update-collect".
void CollectGet(http::Request& req, http::Response& res);
void AddCollectPost(http::Request& req, http::Response& res);
void DeleteCollectPost(http::Request& req, http::Response& res);
void UpdateCollectPost(http::Request& req, http::Response& res);

// GET "get-shareLink/*t", POST "add-shareLink", "update-shareLink",
// "delete-shareLink", "update-shareLinkUrl".
void ShareLinkGet(http::Request& req, http::Response& res);
void AddShareLinkPost(http::Request& req, http::Response& res);
void UpdateShareLinkPost(http::Request& req, http::Response& res);
void DeleteShareLinkPost(http::Request& req, http::Response& res);
void UpdateShareLinkUrlPost(http::Request& req, http::Response& res);

// The visitors: POST "auth-shareLink", GET "share-fileManagement/*p",
// "online-shareFile", "download-shareFile".
void AuthShareLinkPost(http::Request& req, http::Response& res);
void ShareFileManagementGet(http::Request& req, http::Response& res);
void OnlineShareFileGet(http::Request& req, http::Response& res);
void DownloadShareFileGet(http::Request& req, http::Response& res);

// Registers the link check, the entered password and the password page for
// the file manager's upload and create handlers (SetShareVisitorHooks).
void RegisterShareVisitor();

}  // namespace controllers
