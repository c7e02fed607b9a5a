// Errors of the WebDAV package. Most are fixed values told apart by identity
// (the address of their text), as the handler maps each to its own status; the
// file system's failures carry the operation, the path and the system's error
// number so that "does not exist" can be seen through them.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "base/core/text.h"

namespace webdav {

// A fixed error value; compare with Is(), never by text.
struct ErrorValue {
  const char* text;
};

inline constexpr ErrorValue kErrPrefixMismatch{"webdav: prefix mismatch"};
inline constexpr ErrorValue kErrUnsupportedMethod{"webdav: unsupported method"};
inline constexpr ErrorValue kErrNoFileSystem{"webdav: no file system"};
inline constexpr ErrorValue kErrNoLockSystem{"webdav: no lock system"};
inline constexpr ErrorValue kErrInvalidIfHeader{"webdav: invalid If header"};
inline constexpr ErrorValue kErrInvalidLockToken{"webdav: invalid lock token"};
inline constexpr ErrorValue kErrInvalidDepth{"webdav: invalid depth"};
inline constexpr ErrorValue kErrInvalidDestination{"webdav: invalid destination"};
inline constexpr ErrorValue kErrDestinationEqualsSource{"webdav: destination equals source"};
inline constexpr ErrorValue kErrDestinationInsideSource{"webdav: destination inside source"};
inline constexpr ErrorValue kErrLocked{"webdav: locked"};
inline constexpr ErrorValue kErrConfirmationFailed{"webdav: confirmation failed"};
inline constexpr ErrorValue kErrNoSuchLock{"webdav: no such lock"};
inline constexpr ErrorValue kErrForbidden{"webdav: forbidden"};
inline constexpr ErrorValue kErrInvalidTimeout{"webdav: invalid timeout"};
inline constexpr ErrorValue kErrInvalidLockInfo{"webdav: invalid lock info"};
inline constexpr ErrorValue kErrUnsupportedLockInfo{"webdav: unsupported lock info"};
inline constexpr ErrorValue kErrInvalidPropfind{"webdav: invalid propfind"};
inline constexpr ErrorValue kErrInvalidProppatch{"webdav: invalid proppatch"};
inline constexpr ErrorValue kErrInvalidResponse{"webdav: invalid response"};
inline constexpr ErrorValue kErrRecursionTooDeep{"webdav: recursion too deep"};
inline constexpr ErrorValue kErrBodyTooLarge{"webdav: request body too large"};
inline constexpr ErrorValue kErrNotImplemented{"not implemented"};
// The plain errors of the file system.
inline constexpr ErrorValue kErrNotExist{"file does not exist"};
inline constexpr ErrorValue kErrInvalid{"invalid argument"};
inline constexpr ErrorValue kErrExist{"file already exists"};
// The answer could not be written to the client.
inline constexpr ErrorValue kErrWrite{"write to the client failed"};

// An error or none (default). Kinds: a fixed value, a path error of the file
// system (operation, path, errno; a rename carries both paths), or a text
// (the XML decoder's and reader's own errors).
class Error {
 public:
  Error() = default;
  Error(const ErrorValue& v) : fixed_(&v) {}  // NOLINT: fixed values convert implicitly

  static Error Path(std::string op, std::string path, int errnum) {
    Error e;
    e.op_ = std::move(op);
    e.path_ = std::move(path);
    e.errnum_ = errnum == 0 ? EIO : errnum;
    return e;
  }
  static Error Text(std::string text) {
    Error e;
    e.text_ = std::move(text);
    if (e.text_.empty()) e.text_ = "error";
    return e;
  }

  explicit operator bool() const { return fixed_ != nullptr || errnum_ != 0 || !text_.empty(); }
  bool Is(const ErrorValue& v) const { return fixed_ == &v; }
  bool IsPathError() const { return errnum_ != 0; }
  int errnum() const { return errnum_; }
  // The operating system's "does not exist" test: the plain value, or a path
  // error whose cause is ENOENT.
  bool IsNotExist() const { return Is(kErrNotExist) || errnum_ == ENOENT; }

  std::string text() const {
    if (fixed_) return fixed_->text;
    if (errnum_) return op_ + " " + path_ + ": " + nv::base::ErrnoText(errnum_);
    return text_;
  }

 private:
  const ErrorValue* fixed_ = nullptr;
  std::string op_, path_;
  int errnum_ = 0;
  std::string text_;
};

}  // namespace webdav
