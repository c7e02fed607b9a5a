// Status is the "code and text" that operations of this system answer;
// Result<T> is a value or such an error. Codes are the system's own numbers
// (0 success, 1 failure, 404, 1000-1007, ...), never remapped.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace nv::base {

struct Status {
  int code = 0;
  std::string text;

  static Status Ok() { return {}; }
  static Status Fail(std::string text, int code = 1) { return {code, std::move(text)}; }
  bool ok() const { return code == 0; }
  explicit operator bool() const { return ok(); }
  bool operator==(const Status&) const = default;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}            // NOLINT: implicit by design
  Result(Status error) : v_(std::move(error)) {}       // NOLINT: implicit by design
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error; Status::Ok() when a value is held.
  Status status() const { return ok() ? Status::Ok() : std::get<1>(v_); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace nv::base

namespace base = nv::base;
