// Properties: the live properties of RFC 4918 computed from the file system
// (this system keeps no dead properties), for PROPFIND and PROPPATCH.
#pragma once

#include <string>
#include <vector>

#include "davserver/webdav/file.h"
#include "davserver/webdav/lock.h"
#include "davserver/webdav/xml.h"

namespace webdav {

struct Propstat {
  std::vector<Property> Props;
  int Status = 0;
  std::string XMLError;
  std::string ResponseDescription;
};

// The names of the resource's properties.
Error propnames(FileSystem& fs, LockSystem* ls, const std::string& name, std::vector<XMLName>* out);
// The values of `pnames`: found ones in a 200 group, the others in a 404
// group. At the virtual top level (urlPath "/", a name without "/") the entry
// is described under its top-level name, `label` included.
Error props(FileSystem& fs, LockSystem* ls, const std::string& name, const std::vector<XMLName>& pnames,
            const std::string& urlPath, const std::string& label, std::vector<Propstat>* out);
Error allprop(FileSystem& fs, LockSystem* ls, const std::string& name, const std::vector<XMLName>& include,
              const std::string& urlPath, const std::string& label, std::vector<Propstat>* out);
// PROPPATCH: changes nothing here (live properties are protected, no file
// holds dead ones) and answers which refusal applies.
Error patch(FileSystem& fs, LockSystem* ls, const std::string& name, const std::vector<Proppatch>& patches,
            std::vector<Propstat>* out);

// The entity tag of a file: modification time in nanoseconds and size, both
// lower-case hexadecimal, in double quotes.
std::string findETag(const FileInfo& fi);

std::string escapeXML(const std::string& s);

// The HTTP date form in UTC ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HTTPDate(Time t);

// The content type of an open file named `name`: by extension, else sniffed
// (the file is seeked back to its start).
Error ContentTypeOf(File& f, const std::string& name, std::string* type);

}  // namespace webdav
