// The console's page templates (kainjow mustache), parsed once at start and
// only read afterwards. The templates read the keys of the page's JSON data
// directly: {{key}} is escaped for HTML text and quoted attributes;
// {{key_q}} is a top-level text percent-encoded for a URL query; {{{key_js}}}
// a top-level value JSON-encoded for a script; {{> top.html}} includes another
// template with the same data. A missing key is false and empty.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/status.h"

namespace web {

namespace base = nv::base;

// The set from the compiled-in store ("static/views/*.html", named by file
// name); the first template that does not parse is the error
// ("template <name>: <parser text>").
base::Result<std::map<std::string, std::string>> loadTemplate();
// The set from every file of a folder (the disk override); an empty folder
// or a parse error fails.
base::Result<std::map<std::string, std::string>> LoadTemplateDir(const std::string& dir);

// Installs the set used by Render (once, before serving).
void SetTemplates(std::map<std::string, std::string> set);
// Checks the compiled-in store's pages as loadTemplate does (the same
// failure) and installs them as SetTemplates would, each page's text
// unpacked again by its first use instead of held from the start.
base::Status UseStoreTemplates();
bool HasTemplate(std::string_view name);
// The rendered page, or {1, "html/template: \"<name>\" is undefined"} for a
// name the set lacks, or the renderer's error.
base::Result<std::string> Render(std::string_view name, const base::json& data);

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

// A page whose list section is written a row at a time, straight into the
// page text: a folder of thousands of entries needs neither a JSON list nor
// the renderer's per-row lookups. The page comes out as Render(name, data)
// gives it with data[key] the list of rows, each row a JSON object whose keys
// are `fields` and whose values are the row's, byte for byte. Any thread; a
// writer is used by one thread at a time.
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
