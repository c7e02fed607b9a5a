// The list-section writer against the renderer: every page is rendered both
// ways, with the whole list in the data and a row at a time, and the bytes
// compared.
#include "console/web/list_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "console/web/templates.h"

namespace {

const std::string_view kRowFields[] = {"Name", "IsDir", "Size", "Num"};
// The same with flags beside them: rows too wide to be written by shape.
const std::vector<std::string_view>& WideFields() {
  static const std::vector<std::string> extra = [] {
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) names.push_back("X" + std::to_string(i));
    return names;
  }();
  static const std::vector<std::string_view> fields = [] {
    std::vector<std::string_view> f(std::begin(kRowFields), std::end(kRowFields));
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  }();
  return fields;
}

nv::base::json Widened(const nv::base::json& rows) {
  nv::base::json out = rows;
  for (auto& r : out)
    for (size_t i = std::size(kRowFields); i < WideFields().size(); ++i) r[std::string(WideFields()[i])] = i % 2 == 0;
  return out;
}

// A JSON row as the writer takes it: texts, flags and whole numbers.
std::vector<web::RowValue> RowValuesOf(const nv::base::json& row,
                                       std::span<const std::string_view> fields = kRowFields) {
  std::vector<web::RowValue> out;
  for (std::string_view f : fields) {
    const nv::base::json& v = row.at(std::string(f));
    web::RowValue r;
    if (v.is_boolean()) {
      r.kind = web::RowValue::Kind::kFlag;
      r.flag = v.get<bool>();
    } else if (v.is_number_integer()) {
      r.kind = web::RowValue::Kind::kNumber;
      r.number = v.get<int64_t>();
    } else {
      r.text = v.get_ref<const std::string&>();
    }
    out.push_back(r);
  }
  return out;
}

// The page written row by row; nullopt when the writer will not write it.
std::optional<std::string> Written(std::string_view name, const nv::base::json& data, const nv::base::json& rows,
                                   const nv::base::json* finalData = nullptr,
                                   std::span<const std::string_view> fields = kRowFields) {
  auto w = web::ListWriter::Open(name, "rows", fields, data);
  if (!w) return std::nullopt;
  for (const auto& r : rows) w->Row(RowValuesOf(r, fields));
  EXPECT_EQ(w->rows(), rows.size());
  auto page = w->Finish(finalData ? *finalData : data);
  EXPECT_TRUE(page.ok()) << page.status().text;
  return page.ok() ? *page : std::string("(failed)");
}

nv::base::json WithRows(nv::base::json data, const nv::base::json& rows) {
  data["rows"] = rows;
  return data;
}

}  // namespace

// Written a row at a time, a page is what the renderer gives with the whole
// list in the data: the renderer's rule for lines that hold only a section
// and blanks (alone, beside text, first and last, "\r\n", a section that
// shows nothing), flags and inverted sections, nested sections, values of
// the page data read from inside a row (texts, derived keys, numbers, flags,
// null, missing), escaped and raw values, comments, partials around the
// list, lines of values and blanks only; for no rows, one row, and rows of
// awkward texts and of several shapes (a flag or a text in one field), by
// shape and, for rows too wide for that, step by step.
TEST(ListWriterTest, WritesWhatTheRendererRenders) {
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"lines", "<ul>\n  {{#rows}}\n  <li>{{Name}}</li>\n  {{/rows}}\n</ul>\n"},
      {"inline", "<p>{{count}}: {{#rows}}[{{Name}}]{{/rows}} end</p>"},
      {"last", "head {{title}}\n  {{#rows}}{{Name}},{{/rows}}  "},
      {"blank last", "head\n\t {{#rows}}{{/rows}} \t"},
      {"crlf", "a\r\n  {{#rows}}\r\n{{Name}}\r\n  {{/rows}}\r\nb\r\n"},
      {"flags", "x\n{{#rows}}\n  {{#IsDir}}\n  D {{Name}}\n  {{/IsDir}}\n  {{^IsDir}}F {{Size}}{{/IsDir}}\n"
                "   {{#IsDir}}{{/IsDir}}   \n {{^IsDir}}{{^Size}}never{{/Size}}{{/IsDir}}\n{{/rows}}\ny\n"},
      {"data", "{{#rows}}{{title}}|{{{title}}}|{{&title}}|{{title_q}}|{{n}}|{{{n_js}}}|{{flag}}{{#flag}}T{{/flag}}"
               "{{^off}}O{{/off}}{{#nulled}}N{{/nulled}}{{^nulled}}n{{/nulled}}{{#missing}}M{{/missing}}"
               "{{^missing}}m{{/missing}}{{missing}}|{{#Num}}<{{Num}}>{{/Num}}|{{{Name}}}{{! a comment }}"
               "{{#title}}{{Name}}{{/title}}\n{{/rows}}"},
      {"around", "{{> top.html}}\n{{#list}}({{.}}){{/list}} {{#cfg}}{{port}}{{/cfg}}\n  {{#rows}}\n"
                 "{{Name}}{{#IsDir}}/{{/IsDir}}\n  {{/rows}}\n{{> top.html}}{{^list}}-{{/list}}"},
      {"values only", "<ul>\n{{#rows}}\n  {{#IsDir}}{{/IsDir}}{{Name}}  \n {{{Size}}} {{#IsDir}}{{/IsDir}}\n"
                      "{{Name}}\n{{#IsDir}} {{/IsDir}}{{^IsDir}}x{{/IsDir}}\n{{/rows}}\n</ul>"},
  };
  std::map<std::string, std::string> set = {{"top.html", "<h1>{{title}}</h1>\n"}};
  for (const auto& [name, text] : pages) set[name] = text;
  web::SetTemplates(set);
  const nv::base::json data = nv::base::json::parse(R"({
    "title": "A <b>&amp; \"q\" 'é' a=b&c", "count": 3, "n": 12, "flag": true, "off": false, "nulled": null,
    "list": ["x", "<y>"], "cfg": {"port": 8866}})");
  const nv::base::json rowSets[] = {
      nv::base::json::array(),
      nv::base::json::parse(R"([{"Name": "one", "IsDir": true, "Size": "0B", "Num": 0}])"),
      nv::base::json::parse(R"([
        {"Name": "a<b>&\"'c", "IsDir": false, "Size": "", "Num": -5},
        {"Name": "", "IsDir": true, "Size": "1.5K", "Num": 1099511627776},
        {"Name": "中文 名\t{{x}}", "IsDir": false, "Size": "12B", "Num": 12},
        {"Name": "  ", "IsDir": false, "Size": "3.0M", "Num": 9223372036854775807},
        {"Name": "\t", "IsDir": true, "Size": " ", "Num": 1},
        {"Name": "  ", "IsDir": true, "Size": true, "Num": 2},
        {"Name": "", "IsDir": false, "Size": false, "Num": 3},
        {"Name": "b", "IsDir": true, "Size": "", "Num": 4}])"),
  };
  for (const auto& [name, text] : pages) {
    for (const nv::base::json& rows : rowSets) {
      SCOPED_TRACE(name + " with " + std::to_string(rows.size()) + " rows");
      auto want = web::Render(name, WithRows(data, rows));
      ASSERT_TRUE(want.ok()) << want.status().text;
      std::optional<std::string> got = Written(name, data, rows);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *want);
      // The plan is kept: a second page of the same name comes out the same.
      EXPECT_EQ(Written(name, data, rows), *want);
      // Rows too wide to be written by their shape are written step by step.
      auto wide = web::Render(name, WithRows(data, Widened(rows)));
      ASSERT_TRUE(wide.ok());
      EXPECT_EQ(*wide, *want);
      EXPECT_EQ(Written(name, data, Widened(rows), nullptr, WideFields()), *want);
    }
  }
}

// The data may change after the rows are written where no row reads it: the
// page around the rows shows the data given last, also on the line the rows
// end on. Where a row, or the line before it, has read a value that then
// changes, the page fails rather than mix the two.
TEST(ListWriterTest, TakesChangedDataRowsDoNotRead) {
  web::SetTemplates({{"page", "[{{count}}]\n{{#rows}}{{Name}}\n{{/rows}}({{count}})"},
                     {"reads", "{{#rows}}{{Name}} of {{count}}\n{{/rows}}"}, {"lead", "x {{count}}{{#rows}}{{Name}}{{/rows}}"}});
  const nv::base::json rows = nv::base::json::parse(R"([{"Name": "a", "IsDir": false, "Size": "1B", "Num": 1}])");
  const nv::base::json before = {{"count", 99}}, after = {{"count", 1}};
  auto want = web::Render("page", WithRows(after, rows));
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(Written("page", before, rows, &after), *want);
  EXPECT_EQ(*want, "[1]\na\n(1)");

  for (const char* name : {"reads", "lead"}) {
    SCOPED_TRACE(name);
    auto w = web::ListWriter::Open(name, "rows", kRowFields, before);
    ASSERT_TRUE(w);
    w->Row(RowValuesOf(rows[0]));
    auto page = w->Finish(after);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.status().text, "rows read changed data");
  }
}

// Pages the writer leaves to the renderer: the list read elsewhere (also by
// its derived keys, an inverted section or a partial), inside another
// section or not at all, rows that read a partial, a dotted name, ".", or a
// list or object of the data, a page with other delimiters, a page not in
// the set, and a set where a page does not parse.
TEST(ListWriterTest, LeavesToTheRendererWhatRowsCannotGive) {
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"js", "{{{rows_js}}}\n{{#rows}}{{Name}}{{/rows}}"},
      {"q", "{{#rows}}{{Name}}{{/rows}}{{rows_q}}"},
      {"inverted", "{{^rows}}none{{/rows}}{{#rows}}{{Name}}{{/rows}}"},
      {"twice", "{{#rows}}{{Name}}{{/rows}}{{#rows}}{{Size}}{{/rows}}"},
      {"dotted key", "{{rows.0}}{{#rows}}{{Name}}{{/rows}}"},
      {"via partial", "{{> keyed.html}}\n{{#rows}}{{Name}}{{/rows}}"},
      {"nested", "{{#flag}}{{#rows}}{{Name}}{{/rows}}{{/flag}}"},
      {"none", "{{title}}"},
      {"row partial", "{{#rows}}{{> top.html}}{{/rows}}"},
      {"row partial name", "{{#rows}}{{plain}}{{/rows}}"},
      {"row dotted", "{{#rows}}{{cfg.port}}{{/rows}}"},
      {"row dot", "{{#rows}}{{.}}{{/rows}}"},
      {"row object", "{{#rows}}{{#cfg}}{{port}}{{/cfg}}{{/rows}}"},
      {"row list", "{{#rows}}{{#list}}{{.}}{{/list}}{{/rows}}"},
      {"row key", "{{#rows}}{{#rows}}{{Name}}{{/rows}}{{/rows}}"},
      {"delimiters", "{{=<% %>=}}<%#rows%><%Name%><%/rows%>"},
  };
  std::map<std::string, std::string> set = {{"top.html", "<h1>{{title}}</h1>"},
                                            {"keyed.html", "{{#rows}}{{Size}}{{/rows}}"}, {"plain", "<p>"}};
  for (const auto& [name, text] : pages) set[name] = text;
  web::SetTemplates(set);
  const nv::base::json data = nv::base::json::parse(R"({"title": "t", "flag": true, "list": [1], "cfg": {"port": 1}})");
  const nv::base::json rows = nv::base::json::parse(R"([{"Name": "a", "IsDir": false, "Size": "1B", "Num": 1}])");
  for (const auto& [name, text] : pages) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Written(name, data, rows).has_value());
    EXPECT_TRUE(web::Render(name, WithRows(data, rows)).ok());  // the renderer still renders it
  }
  EXPECT_FALSE(Written("nothing.html", data, rows).has_value());
  // A writable page beside one that does not parse.
  web::SetTemplates({{"fine", "{{#rows}}{{Name}}{{/rows}}"}, {"broken", "{{#open}}"}});
  EXPECT_FALSE(Written("fine", data, rows).has_value());
}
