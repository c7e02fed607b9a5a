// An upload form taken as it arrives: a BodySink that parses the multipart
// body piece by piece (MultipartStream), collects the text fields within a
// bound and hands the bytes of one file part on to the subclass, which stores
// them where it decides: in its own temporary file once it knows where the
// upload goes, or in the spool until then. Nothing is held whole, and a body
// that breaks off gets no answer: the subclass's files go with it, since
// only its Answer ever puts a file in place. What the form is for, its
// checks and its answer are the subclass's.
//
// Like every BodySink it runs on the blocking pool, one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/core/status.h"
#include "base/http/form.h"
#include "base/http/multipart.h"
#include "base/http/request.h"
#include "base/io/spool.h"

namespace nv::base::http {

class MultipartSink : public BodySink {
 public:
  // What the sink does once the body is malformed or passes a bound.
  enum class OnBodyError {
    kStop,   // takes no more (Piece answers false, the connection closes after
             // the answer); an error of the multipart framing replaces one of
             // the field bounds found earlier in the same piece
    kDrain,  // takes the rest of the body and drops it unparsed, so the client
             // still reads the answer; the first error stays
  };
  struct Options {
    std::string boundary;             // "" fails the body: {1, "request Content-Type isn't multipart/form-data"}
    std::string file_field;           // the form name of the file part handed on (the first one)
    size_t max_field_bytes = 0;       // bytes of all text fields together
    size_t max_fields = SIZE_MAX;     // number of text fields
    OnBodyError on_error = OnBodyError::kStop;
  };
  // Past either field bound the body fails with {1, "multipart: message too large"}.

  explicit MultipartSink(Options options);
  MultipartSink(const MultipartSink&) = delete;
  MultipartSink& operator=(const MultipartSink&) = delete;

  bool Piece(std::string_view data) final;
  // A whole body: the framing's end is checked (body_error() then holds
  // {1, "multipart: unexpected end of body"} for a missing closing
  // delimiter) and Answer runs. A body that broke off: nothing runs.
  void End(const Status& body, Response& res) final;

 protected:
  // The file part begins (the first part named file_field with a file name;
  // has_file() is true from now on). Its bytes then go to StoreFile, unless
  // this calls FailStore or Refuse.
  virtual void FileBegins(const PartHeader& part) = 0;
  // Bytes of the file part, in order, until a failure (kept in store_error()).
  virtual Status StoreFile(std::string_view data) = 0;
  // A text field has come whole and is in fields(); `first` when no field of
  // that name came before it.
  virtual void FieldEnds(const std::string& name, bool first) {
    (void)name;
    (void)first;
  }
  // The whole body came (or was dropped after Refuse): sets the answer.
  virtual void Answer(Response& res) = 0;

  // Takes the rest of the body unparsed and drops it, the file part's bytes
  // included (the spool is closed); the subclass answers its refusal in
  // Answer. Callable from any of the hooks.
  void Refuse();
  bool refused() const { return refused_; }
  // Stores no more of the file part; `why` stays in store_error().
  void FailStore(Status why) { store_error_ = std::move(why); }

  const Values& fields() const { return fields_; }
  size_t field_bytes() const { return field_bytes_; }
  bool has_file() const { return has_file_; }
  const Status& body_error() const { return body_error_; }
  const Status& store_error() const { return store_error_; }
  // Holds the file part's bytes while the subclass cannot yet say where
  // they go; the subclass opens it and writes to it.
  Spool& spool() { return spool_; }

 private:
  void Begin(const PartHeader& part);
  void Data(std::string_view data);
  void PartEnd();

  const Options options_;
  Values fields_;
  size_t field_count_ = 0, field_bytes_ = 0;
  bool field_ = false, file_ = false, has_file_ = false;  // the current part is a text field / the file
  std::string name_, value_;                             // the current text field
  bool refused_ = false;
  Status body_error_, store_error_;
  Spool spool_;
  MultipartStream parser_;
};

}  // namespace nv::base::http
