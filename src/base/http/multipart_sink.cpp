/*
 * Feeds each arriving piece to a MultipartStream and sorts what its callbacks report: text fields
 * gather in fields_, and the chosen file part goes to StoreFile. A callback that finds a bound
 * passed records it in body_error_ while Feed is still running, which is why Piece looks there
 * again afterwards. A storage failure is kept apart in store_error_ and leaves the parsing going,
 * so later fields still arrive.
 */
#include "base/http/multipart_sink.h"

#include <utility>

namespace nv::base::http {

MultipartSink::MultipartSink(Options options)
    : options_(std::move(options)),
      parser_(options_.boundary, {[this](const PartHeader& h) { Begin(h); }, [this](std::string_view d) { Data(d); },
                                  [this] { PartEnd(); }}) {
  if (options_.boundary.empty()) body_error_ = Status::Fail("request Content-Type isn't multipart/form-data");
}

bool MultipartSink::Piece(std::string_view data) {
  const bool drain = options_.on_error == OnBodyError::kDrain;
  if (refused_) return true;
  if (!body_error_.ok()) return drain;
  const Status& parsed = parser_.Feed(data);
  if (!parsed.ok() && (!drain || body_error_.ok())) body_error_ = parsed;
  return drain || body_error_.ok();
}

void MultipartSink::End(const Status& body, Response& res) {
  if (!body.ok()) return;
  if (body_error_.ok()) body_error_ = parser_.Finish();
  Answer(res);
}

void MultipartSink::Refuse() {
  refused_ = true;
  spool_ = {};  // its bytes go at once
}

void MultipartSink::Begin(const PartHeader& part) {
  field_ = !part.is_file();
  // A further file part leaves both field_ and file_ false, so Data drops its bytes.
  file_ = part.is_file() && part.form_name == options_.file_field && !has_file_;
  name_ = part.form_name;
  value_.clear();
  if (field_ && ++field_count_ > options_.max_fields) body_error_ = Status::Fail("multipart: message too large");
  if (!file_) return;
  has_file_ = true;
  FileBegins(part);
}

void MultipartSink::Data(std::string_view data) {
  if (refused_) return;
  if (field_) {
    field_bytes_ += data.size();
    if (field_bytes_ > options_.max_field_bytes) {
      body_error_ = Status::Fail("multipart: message too large");
      return;
    }
    value_.append(data);
    return;
  }
  if (file_ && store_error_.ok()) store_error_ = StoreFile(data);
}

void MultipartSink::PartEnd() {
  // A field that passed a bound has set body_error_ and never reaches fields_.
  if (field_ && !refused_ && body_error_.ok()) {
    // Asked before Add, after which the name would be found in any case.
    const bool first = !fields_.Has(name_);
    fields_.Add(name_, std::move(value_));
    FieldEnds(name_, first);
  }
  field_ = file_ = false;
}

}  // namespace nv::base::http
