// Content types: by file-name extension (a built-in core, then the system's
// /etc/mime.types), else by sniffing at most the first 512 bytes as the MIME
// Sniffing standard does for HTTP servers.
#pragma once

#include <string>
#include <string_view>

namespace webdav {

// Bytes that content sniffing looks at.
inline constexpr size_t kSniffLen = 512;

// The media type of an extension such as ".txt" (letter case ignored); ""
// when unknown. Text types carry "; charset=utf-8".
std::string TypeByExtension(std::string_view ext);

// The extension of a name: from the last "." of its last element, "" when
// it has none.
std::string_view ExtensionOf(std::string_view name);

// The sniffed type of the first bytes of a content (empty content gives
// "text/plain; charset=utf-8", unrecognised binary "application/octet-stream").
std::string DetectContentType(std::string_view data);

}  // namespace webdav
