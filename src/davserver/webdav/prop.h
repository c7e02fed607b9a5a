// Properties: the live properties of RFC 4918 computed from the file system
// (this system keeps no dead properties), for PROPFIND and PROPPATCH. A value
// is computed only when the request names its property.
#pragma once

#include <functional>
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

// What a PROPFIND answer shows of `name`: opens it and reads its information
// (a resource that cannot be opened is not shown).
Error statForProps(FileSystem& fs, const std::string& name, FileInfo* fi);
// Appends the <D:propstat> groups that PROPFIND request `pf` shows of the
// resource `name`, whose information `fi` was read already, to *out: the
// bytes a multi-status answer writes for the groups of propnames, props or
// allprop. Nothing is opened except a file whose content type must be
// sniffed. On failure *out is left as it was.
Error appendPropstats(FileSystem& fs, const std::string& name, const FileInfo& fi, const propfind& pf,
                      const std::string& urlPath, const std::string& label, std::string* out);

// The groups of appendPropstats for one request, laid out once for files
// and once for folders: the fixed bytes of each kind, and the values that
// differ between entries. Append writes for an entry exactly what
// appendPropstats writes for it.
class PropstatPlan {
 public:
  // A finder appends the value of one property to *out.
  using Finder = Error (*)(FileSystem&, const std::string& name, const FileInfo& fi, std::string* out);
  struct Step {
    std::string text;       // written first
    Finder find = nullptr;  // then this value, if any
  };
  PropstatPlan(FileSystem& fs, const propfind& pf);
  Error Append(FileSystem& fs, const std::string& name, const FileInfo& fi, const std::string& urlPath,
               const std::string& label, std::string* out) const;

 private:
  std::vector<Step> steps_[2];  // files, folders
};

// The entries of folder `name` for a PROPFIND of depth 1, in the order the
// folder lists them: the folder is opened once and each entry looked at once
// beside it, without a second resolution of its name. A plain file or folder
// that can be read comes with its information (fi); any other entry (a link,
// a device) with fi null, to be looked at by its name. Entries that cannot
// be looked at are left out, as is the whole folder when it cannot be read.
// *listed is false when this file system cannot list this way (fn was not
// called). Stops at the first failure of fn. `sized`, when set, learns the
// number of entries before the first call of fn. A large folder is looked
// at in windows, the next one on the blocking pool while fn runs over this
// one (or here, when the pool has not begun it by then).
using PropfindEntryFunc = std::function<Error(const std::string& child, const FileInfo* fi)>;
Error listForProps(FileSystem& fs, const std::string& name, const PropfindEntryFunc& fn, bool* listed,
                   const std::function<void(size_t)>& sized = {});

// PROPPATCH: changes nothing here (live properties are protected, no file
// holds dead ones) and answers which refusal applies.
Error patch(FileSystem& fs, LockSystem* ls, const std::string& name, const std::vector<Proppatch>& patches,
            std::vector<Propstat>* out);

// The entity tag of a file: modification time in nanoseconds and size, both
// lower-case hexadecimal, in double quotes.
std::string findETag(const FileInfo& fi);
void appendETag(const FileInfo& fi, std::string* out);

std::string escapeXML(const std::string& s);
void appendEscapedXML(const std::string& s, std::string* out);

// The HTTP date of a moment, its fraction of a second dropped
// ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HTTPDate(Time t);

// The content type of an open file named `name`: by extension, else sniffed
// (the file is seeked back to its start).
Error ContentTypeOf(File& f, const std::string& name, std::string* type);

}  // namespace webdav
