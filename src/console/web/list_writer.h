// A page whose list section is written a row at a time, straight into the
// page text: a folder of thousands of entries needs neither a JSON list nor
// the renderer's per-row lookups.
//
// What it must render equal to: the page comes out as the renderer
// (kainjow mustache, through web::Render in templates.h) gives it with
// data[key] the list of rows, each row a JSON object whose keys are `fields`
// and whose values are the row's, byte for byte: the renderer's rule for
// lines that hold only a section and blanks, its HTML escape, its sections,
// inverted sections and partials, the page data read from inside a row. A
// page the writer cannot give so is refused at Open and left to the
// renderer. The tests of this writer (tests/console/list_writer_test.cpp,
// and the share folder page's against its own template) render every case
// both ways and compare the bytes; they run with every build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/core/json.h"
#include "base/core/status.h"

namespace web {

namespace base = nv::base;

// One field of a row given to a ListWriter, as the row's JSON value of the
// same name would be: a text, a flag, or a whole number (shown as its
// decimal digits).
struct RowValue {
  enum class Kind : uint8_t { kText, kFlag, kNumber };
  Kind kind = Kind::kText;
  std::string_view text;
  bool flag = false;
  int64_t number = 0;
};

// Any thread; a writer is used by one thread at a time.
class ListWriter {
 public:
  // A writer for page `name`, whose one `{{#key}}` section stands at the top
  // level of the page; `data` (without `key`) is the rest of the page data.
  // nullptr when the page cannot be written so: the name is not in the set, a
  // page of the set does not parse, or the page reads `key` elsewhere, or a
  // row reads what a row cannot give here (a partial, a dotted name, "." or a
  // list or object of the data), or so do tags on the section's own lines.
  // The caller then renders with Render.
  static std::unique_ptr<ListWriter> Open(std::string_view name, std::string_view key,
                                          std::span<const std::string_view> fields, const base::json& data);
  ~ListWriter();
  ListWriter(const ListWriter&) = delete;
  ListWriter& operator=(const ListWriter&) = delete;

  // The next row: a value for each of `fields`, in their order.
  void Row(std::span<const RowValue> row);
  size_t rows() const { return rows_; }
  // The whole page, the rows given so far and `data` (the data of Open, or
  // the same with other values) around them. Fails as Render does, or with
  // {1, "rows read changed data"} when a row has read a value of the data
  // that `data` changes: the rows would no longer be the page's.
  base::Result<std::string> Finish(const base::json& data);

  struct Plan;

 private:
  ListWriter(Plan& plan, const base::json& data);
  struct State;
  Plan& plan_;  // kept by its page
  std::unique_ptr<State> state_;
  size_t rows_ = 0;
};

}  // namespace web
