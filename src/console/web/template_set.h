// What the console's renderer (templates.cpp) and the list-section writer
// (list_writer.cpp) share: the installed set of pages, each page's parsed
// form, the renderer's HTML escape, and one render of a page into a text.
// Only those two files include it.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>

#include "base/core/json.h"
#include "base/core/status.h"
#include "console/web/list_writer.h"

namespace web::detail {

namespace mst = kainjow::mustache;

inline constexpr auto kHtmlSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("&<>\"'")) t[c] = true;
  return t;
}();

// The entity of one of them.
constexpr std::string_view HtmlEntity(unsigned char c) {
  return c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : "&apos;";
}

// The renderer's HTML escape (&, <, >, " and ' as entities) of `s`, given
// to `put` piece by piece: runs of other bytes whole, then each entity. A
// page of thousands of rows escapes every value.
template <class Put>
void EscapeHtmlPieces(std::string_view s, Put put) {
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kHtmlSpecial[c]) continue;
    put(s.substr(from, i - from));
    put(HtmlEntity(c));
    from = i + 1;
  }
  put(s.substr(from));
}

// The escape of `s` onto the end of `out`.
inline void AppendEscapedHtml(std::string& out, std::string_view s) {
  EscapeHtmlPieces(s, [&out](std::string_view piece) { out.append(piece); });
}

// The escape of the renderer's {{value}} tags.
std::string EscapeHtml(const std::string& s);

// One template: its text, and its parsed form made by the first render and
// kept (the set never changes while serving, so neither does the form). A
// page of the compiled-in store has its text unpacked by its first use.
struct Page {
  std::function<std::string()> load;  // the text, for a page that has none yet
  std::string text;
  std::once_flag text_once;
  std::once_flag once;
  std::unique_ptr<mst::mustache> parsed;
  std::atomic<size_t> last_size{0};  // bytes of its last render: the room the next one starts with
  // How the page is written a row at a time, made by the first ListWriter
  // of each list key and row fields, and kept with the page.
  std::mutex plans_lock;
  std::vector<std::unique_ptr<ListWriter::Plan>> plans;  // guarded by plans_lock
  Page();   // made and destroyed where a plan is a whole type (list_writer.cpp)
  ~Page();
  const std::string& Text() {
    std::call_once(text_once, [this] {
      if (load) text = load();
      load = nullptr;
    });
    return text;
  }
  mst::mustache& Parsed() {
    std::call_once(once, [this] {
      parsed = std::make_unique<mst::mustache>(Text());
      parsed->set_custom_escape(EscapeHtml);
    });
    return *parsed;
  }
};

struct Pages {
  std::map<std::string, std::unique_ptr<Page>, std::less<>> pages;
  mst::data partials{mst::data::type::object};  // every page by name, as a partial of the others
  bool valid = true;  // every page parses
};

// The installed set (written once before serving, read afterwards).
Pages& Set();

inline constexpr size_t kRenderSlack = 4 << 10;  // bytes a page may grow beyond its last render's

// What is set over the page data: its derived keys (then the partials).
// Only the derived keys some template names are made: a listing's rows are
// not written out as JSON for a page that never shows them so.
mst::data DerivedKeys(const base::json& data);

// Renders `page` of the set with `data` and its derived keys `d` onto the
// end of `out`; `name` is the page's name in the error texts.
base::Status RenderInto(Page& page, std::string_view name, const base::json& data, const mst::data& d,
                        std::string& out);

}  // namespace web::detail
