#include "console/web/list_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "console/web/template_set.h"

namespace web {

using namespace detail;

namespace {

using Component = mst::component<std::string>;
using mst::tag_type;

// The tree of a template as the renderer parses it; false when it does not parse.
bool ParseTree(const std::string& text, Component& root) {
  mst::context<std::string> none;
  mst::context_internal<std::string> ctx{none};
  std::string error;
  mst::parser<std::string> parse{text, ctx, root, error};
  return error.empty();
}

bool NamesValue(tag_type t) {
  return t == tag_type::variable || t == tag_type::unescaped_variable || t == tag_type::section_begin ||
         t == tag_type::section_begin_inverted;
}

// Whether a tag's name can find the list `key` or its derived keys: the
// first part of a dotted name is looked up through every frame up to the
// page data.
bool CanFindKey(std::string_view name, std::string_view key) {
  const std::string_view first = name.substr(0, name.find('.'));
  if (first.size() < key.size() || first.substr(0, key.size()) != key) return false;
  const std::string_view rest = first.substr(key.size());
  return rest.empty() || rest == "_q" || rest == "_js";
}

// Whether a tag of `comps` (but `skip`), or of a partial they include, can
// find `key`; `seen` holds the partials already looked at.
bool TreeFindsKey(const std::vector<Component>& comps, const Component* skip, std::string_view key, const Pages& set,
                  std::unordered_set<std::string>& seen) {
  for (const Component& c : comps) {
    if (&c == skip) continue;
    if (NamesValue(c.tag.type) && CanFindKey(c.tag.name, key)) return true;
    if (c.tag.type == tag_type::partial && seen.insert(c.tag.name).second) {
      auto it = set.pages.find(c.tag.name);
      if (it == set.pages.end()) continue;  // renders nothing
      Component root;
      if (!ParseTree(it->second->Text(), root) || TreeFindsKey(root.children, nullptr, key, set, seen)) return true;
    }
    if (TreeFindsKey(c.children, skip, key, set, seen)) return true;
  }
  return false;
}

bool HasSetDelimiter(const std::vector<Component>& comps) {
  for (const Component& c : comps)
    if (c.tag.type == tag_type::set_delimiter || HasSetDelimiter(c.children)) return true;
  return false;
}

// A value of the page data that rows read, as the renderer sees it:
// missing, a flag (false also for null), or a text (also a number's digits).
struct TopValue {
  enum class Kind : uint8_t { kMissing, kFlag, kText };
  Kind kind = Kind::kMissing;
  bool flag = false;
  std::string text;
  std::string escaped;  // the text escaped, shown in every row
  bool operator==(const TopValue& o) const { return kind == o.kind && flag == o.flag && text == o.text; }
};

// `name` in the page data as the renderer finds it from inside a row:
// derived keys first, then the data's own keys. False for a list or an
// object, which a row cannot read here.
bool FindTopValue(const std::string& name, const mst::data& derived, const base::json& data, TopValue* out) {
  *out = {};
  if (const mst::data* d = derived.get(name)) {
    out->kind = TopValue::Kind::kText;
    out->text = d->string_value();
    return true;
  }
  if (!data.is_object()) return true;
  auto it = data.find(name);
  if (it == data.end()) return true;
  const base::json& v = it.value();
  switch (v.type()) {
    case base::json::value_t::object:
    case base::json::value_t::array:
      return false;
    case base::json::value_t::string:
      out->kind = TopValue::Kind::kText;
      out->text = v.get_ref<const std::string&>();
      return true;
    case base::json::value_t::boolean:
      out->kind = TopValue::Kind::kFlag;
      out->flag = v.get<bool>();
      return true;
    case base::json::value_t::null:
    case base::json::value_t::discarded:
      out->kind = TopValue::Kind::kFlag;
      return true;
    default:
      out->kind = TopValue::Kind::kText;
      out->text = v.dump();
      return true;
  }
}

bool FindTop(const std::string& name, const mst::data& derived, const base::json& data, TopValue* out) {
  if (!FindTopValue(name, derived, data, out)) return false;
  AppendEscapedHtml(out->escaped, out->text);
  return true;
}

// One step of a row: a text, the end of a line, a value, or a section whose
// steps follow it up to `end`.
struct RowOp {
  enum class Kind : uint8_t { kText, kNewline, kValue, kRawValue, kSection, kInverted, kSectionEnd };
  Kind kind = Kind::kText;
  int ref = 0;      // values and sections: >= 0 the row's field, else -1 - the index of the data value
  size_t end = 0;   // sections: the index of the first step after their end
  std::string text;  // texts and line ends
  size_t line_at = std::string::npos;  // texts: where the last line in them starts
};

// A row's steps as rows of one shape write them (the same kinds of field,
// the same flags): the sections' choices made, their texts joined, the
// page data's texts in place, and only the line ends whose line may be all
// blanks left to look at.
struct TraceOp {
  enum class Kind : uint8_t { kText, kValue, kRawValue, kLineEnd };
  Kind kind = Kind::kText;
  size_t field = 0;
  std::string text;                    // texts and line ends
  size_t line_at = std::string::npos;  // texts: where the last line in them starts
};
struct Trace {
  uint64_t shape = 0;
  std::vector<TraceOp> ops;
};
constexpr size_t kMaxTraces = 64;  // shapes of rows kept per page; others run the steps

bool Blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// How a page is written around its list section: the page's text before the
// line the section starts on and after the line it ends on (each rendered by
// the renderer), and the steps between, which follow the renderer's rule for
// lines: a line holding a rendered section and otherwise only blanks is left
// out, with its line end.
struct ListWriter::Plan {
  std::string key;
  std::vector<std::string> fields;
  bool usable = false;
  std::string name;  // the page's, for error texts
  Page* page = nullptr;
  Page head, tail;
  std::vector<RowOp> lead;   // the steps before the section on its line
  std::vector<RowOp> row;    // the section's steps, for each row
  std::vector<RowOp> trail;  // the steps after the section up to its line's end
  bool trail_ends_page = false;  // no line ends after the section
  std::vector<uint8_t> uses;      // by field: escaped values of it in a row (2 for more)
  std::vector<std::string> tops;  // the names of the page data that these steps read
  std::vector<bool> fixed;        // by each: read before the last row (by the lead or a row)
  bool fixing = true;             // while the steps are made: those written before the last row

  // The reference of the name of a tag in a row (else on the section's
  // lines, outside it); false when it cannot be read here.
  bool Ref(const std::string& name, bool inRow, bool escaped, const Pages& set, int* ref) {
    if (name.empty() || name.find('.') != std::string::npos) return false;  // "." too
    for (size_t i = 0; inRow && i < fields.size(); ++i)
      if (fields[i] == name) {
        *ref = static_cast<int>(i);
        if (escaped && uses[i] < 2) ++uses[i];
        return true;
      }
    // Past the row, the page data's frame finds partials first.
    if (CanFindKey(name, key) || set.pages.count(name) > 0) return false;
    size_t i = 0;
    while (i < tops.size() && tops[i] != name) ++i;
    if (i == tops.size()) {
      tops.push_back(name);
      fixed.push_back(false);
    }
    fixed[i] = fixed[i] || fixing;
    *ref = -1 - static_cast<int>(i);
    return true;
  }

  // Whether the line being written holds a rendered section, as far as the
  // steps tell before they run.
  enum class OnLine : uint8_t { kNo, kYes, kMaybe };

  // Texts are one step (the renderer has a piece for every blank), and so
  // are the line ends where no section can be on the line: only those are
  // looked at as they run.
  static void AddText(std::vector<RowOp>& ops, const Component& c, bool* joinable, OnLine* onLine) {
    const bool lineEnd = c.is_newline();
    if (lineEnd && *onLine != OnLine::kNo) {
      ops.push_back({RowOp::Kind::kNewline, 0, 0, c.text});
      *joinable = false;
    } else {
      if (!*joinable) ops.push_back({RowOp::Kind::kText, 0, 0, {}});
      ops.back().text += c.text;
      if (lineEnd) ops.back().line_at = ops.back().text.size();
      *joinable = true;
    }
    if (lineEnd) *onLine = OnLine::kNo;
  }

  using Comps = std::vector<Component>::const_iterator;
  bool Steps(Comps from, Comps to, bool inRow, const Pages& set, std::vector<RowOp>& ops, OnLine* onLine) {
    bool joinable = false;  // the last step is a text of these components
    for (; from != to; ++from) {
      const Component& c = *from;
      if (c.is_text()) {
        AddText(ops, c, &joinable, onLine);
        continue;
      }
      joinable = false;
      RowOp op;
      switch (c.tag.type) {
        case tag_type::comment:
          continue;
        case tag_type::variable: op.kind = RowOp::Kind::kValue; break;
        case tag_type::unescaped_variable: op.kind = RowOp::Kind::kRawValue; break;
        case tag_type::section_begin: op.kind = RowOp::Kind::kSection; break;
        case tag_type::section_begin_inverted: op.kind = RowOp::Kind::kInverted; break;
        default:
          return false;  // partials, delimiters
      }
      if (!Ref(c.tag.name, inRow, op.kind == RowOp::Kind::kValue, set, &op.ref)) return false;
      const size_t at = ops.size();
      ops.push_back(std::move(op));
      if (ops[at].kind == RowOp::Kind::kSection || ops[at].kind == RowOp::Kind::kInverted) {
        // A section marks the line as it starts and as it ends, when it renders.
        OnLine inside = OnLine::kYes;
        if (!Steps(c.children.begin(), c.children.end(), inRow, set, ops, &inside)) return false;
        ops.push_back({RowOp::Kind::kSectionEnd, 0, 0, {}});
        ops[at].end = ops.size();
        *onLine = *onLine == OnLine::kYes ? OnLine::kYes : OnLine::kMaybe;
      }
    }
    return true;
  }

  void Make(const Pages& set) {
    if (!set.valid) return;
    const std::string& text = page->Text();
    Component root;
    if (!ParseTree(text, root) || HasSetDelimiter(root.children)) return;
    const std::vector<Component>& top = root.children;
    auto section = std::find_if(top.begin(), top.end(), [this](const Component& c) {
      return c.tag.type == tag_type::section_begin && c.tag.name == key;
    });
    if (section == top.end()) return;
    std::unordered_set<std::string> seen;
    if (TreeFindsKey(top, &*section, key, set, seen)) return;
    // The head ends with the last line end before the section.
    auto lineStart = section;
    while (lineStart != top.begin() && !std::prev(lineStart)->is_newline()) --lineStart;
    const size_t headEnd = lineStart == top.begin() ? 0 : std::prev(lineStart)->position + std::prev(lineStart)->text.size();
    auto lineEnd = std::find_if(std::next(section), top.end(), [](const Component& c) { return c.is_newline(); });
    trail_ends_page = lineEnd == top.end();
    const size_t tailStart = trail_ends_page ? text.size() : lineEnd->position + lineEnd->text.size();
    // The lead starts a line; each row is marked as it starts; the rows may
    // be none.
    OnLine lineOfLead = OnLine::kNo, lineOfRow = OnLine::kYes, lineOfTrail = OnLine::kMaybe;
    if (!Steps(lineStart, section, false, set, lead, &lineOfLead) ||
        !Steps(section->children.begin(), section->children.end(), true, set, row, &lineOfRow))
      return;
    fixing = false;
    if (!Steps(std::next(section), trail_ends_page ? top.end() : std::next(lineEnd), false, set, trail, &lineOfTrail))
      return;
    head.text = text.substr(0, headEnd);
    tail.text = text.substr(tailStart);
    usable = true;
  }
};

detail::Page::Page() = default;
detail::Page::~Page() = default;

struct ListWriter::State {
  base::json data;
  std::vector<TopValue> tops;
  // The page so far is out[0, end); the rest is room, written through a
  // pointer (a page of thousands of rows writes tens of thousands of pieces).
  std::string out;
  size_t end = 0;
  size_t head_size = 0;
  size_t line_start = 0;  // where the line being written starts in `out`
  bool section_on_line = false;  // the line holds a rendered section
  char digits[24];
  // The row's texts escaped, by field, as first shown in the row (a row
  // shows a name or path several times).
  std::vector<std::string> escaped;
  std::vector<size_t> escaped_in;  // the row each is of (rows are counted from 1)
  size_t row_no = 0;

  char* Room(size_t n) {
    if (out.size() - end < n) out.resize(std::max(out.size() * 2, end + n));
    return out.data() + end;
  }
  void Put(std::string_view t) {
    if (t.empty()) return;  // its data may be null
    std::memcpy(Room(t.size()), t.data(), t.size());
    end += t.size();
  }
  // The renderer's line end: a line of blanks that holds a rendered section
  // goes, line end and all.
  void LineEnd(std::string_view text) {
    bool blank = section_on_line;
    for (size_t i = line_start; blank && i < end; ++i) blank = Blank(out[i]);
    if (blank)
      end = line_start;
    else
      Put(text);
    line_start = end;
    section_on_line = false;
  }

  // A run of bytes where some need escaping: the plain runs copied whole.
  void PutEscaped(std::string_view t) {
    if (t.empty()) return;  // its data may be null
    char* const start = Room(t.size() * 6);  // "&quot;" at the most
    char* p = start;
    EscapeHtmlPieces(t, [&p](std::string_view piece) {
      std::memcpy(p, piece.data(), piece.size());
      p += piece.size();
    });
    end += static_cast<size_t>(p - start);
  }

  void PutNumber(int64_t n) {  // its digits need no escape
    const char* last = std::to_chars(digits, digits + sizeof digits, n).ptr;
    Put(std::string_view(digits, static_cast<size_t>(last - digits)));
  }

  // Whether a section shows: a flag as it is, null or missing false, any
  // text true.
  bool Shows(int ref, std::span<const RowValue> row) const {
    if (ref < 0) {
      const TopValue& t = tops[static_cast<size_t>(-1 - ref)];
      return t.kind == TopValue::Kind::kText || (t.kind == TopValue::Kind::kFlag && t.flag);
    }
    const RowValue& v = row[static_cast<size_t>(ref)];
    return v.kind != RowValue::Kind::kFlag || v.flag;
  }

  std::vector<Trace> traces;

  // What decides a row's sections: each field's kind and flag.
  static uint64_t ShapeOf(std::span<const RowValue> row) {
    uint64_t shape = 0;
    for (size_t i = 0; i < row.size() && i < 21; ++i)
      shape |= (static_cast<uint64_t>(row[i].kind) | (row[i].flag ? 4u : 0u)) << (3 * i);
    return shape;
  }

  // The trace of `ops` for rows shaped as `row`, which starts with a line
  // holding a section (whose start lies before the row).
  Trace MakeTrace(const std::vector<RowOp>& ops, std::span<const RowValue> row) const {
    Trace t;
    bool onLine = true, lineHere = false, ink = false;  // the line: a section, started in the row, not all blanks
    const auto text = [&t, &ink](std::string_view piece) {
      if (piece.empty()) return;
      if (t.ops.empty() || t.ops.back().kind != TraceOp::Kind::kText) t.ops.push_back({TraceOp::Kind::kText, 0, {}});
      t.ops.back().text += piece;
      for (char c : piece) ink = ink || !Blank(c);
    };
    for (size_t i = 0; i < ops.size(); ++i) {
      const RowOp& op = ops[i];
      switch (op.kind) {
        case RowOp::Kind::kText:
          if (op.line_at == std::string::npos) {
            text(op.text);
          } else {  // line ends where no section is on the line
            text(op.text.substr(0, op.line_at));
            TraceOp& last = t.ops.back();
            last.line_at = last.text.size();
            ink = false;
            lineHere = true;
            onLine = false;
            text(op.text.substr(op.line_at));
          }
          break;
        case RowOp::Kind::kNewline:
          if (!onLine || (lineHere && ink)) {
            text(op.text);
            TraceOp& last = t.ops.back();
            last.line_at = last.text.size();
          } else {
            t.ops.push_back({TraceOp::Kind::kLineEnd, 0, op.text});
          }
          ink = false;
          lineHere = true;
          onLine = false;
          break;
        case RowOp::Kind::kValue:
        case RowOp::Kind::kRawValue: {
          const bool raw = op.kind == RowOp::Kind::kRawValue;
          if (op.ref < 0) {
            const TopValue& v = tops[static_cast<size_t>(-1 - op.ref)];
            if (v.kind == TopValue::Kind::kText) text(raw ? v.text : v.escaped);
            break;
          }
          if (row[static_cast<size_t>(op.ref)].kind == RowValue::Kind::kFlag) break;  // shows nothing
          t.ops.push_back({raw ? TraceOp::Kind::kRawValue : TraceOp::Kind::kValue, static_cast<size_t>(op.ref), {}});
          break;
        }
        case RowOp::Kind::kSection:
        case RowOp::Kind::kInverted:
          if (Shows(op.ref, row) == (op.kind == RowOp::Kind::kInverted))
            i = op.end - 1;
          else
            onLine = true;
          break;
        case RowOp::Kind::kSectionEnd:
          onLine = true;
          break;
      }
    }
    return t;
  }

  void PutValue(size_t f, bool raw, std::span<const RowValue> row, const std::vector<uint8_t>& uses) {
    const RowValue& v = row[f];
    if (v.kind == RowValue::Kind::kNumber) {
      PutNumber(v.number);
    } else if (v.kind == RowValue::Kind::kText) {
      if (raw) {
        Put(v.text);
      } else if (uses[f] < 2) {
        PutEscaped(v.text);
      } else {
        if (escaped_in[f] != row_no) {
          escaped[f].clear();
          AppendEscapedHtml(escaped[f], v.text);
          escaped_in[f] = row_no;
        }
        Put(escaped[f]);
      }
    }
  }

  void RunTrace(const Trace& t, std::span<const RowValue> row, const std::vector<uint8_t>& uses) {
    for (const TraceOp& op : t.ops) {
      switch (op.kind) {
        case TraceOp::Kind::kText:
          Put(op.text);
          if (op.line_at != std::string::npos) line_start = end - (op.text.size() - op.line_at);
          break;
        case TraceOp::Kind::kValue:
        case TraceOp::Kind::kRawValue:
          PutValue(op.field, op.kind == TraceOp::Kind::kRawValue, row, uses);
          break;
        case TraceOp::Kind::kLineEnd:
          section_on_line = true;
          LineEnd(op.text);
          break;
      }
    }
  }

  // A row: by the trace of its shape, made by the first row of the shape.
  void WriteRow(const std::vector<RowOp>& ops, std::span<const RowValue> row, const std::vector<uint8_t>& uses) {
    const uint64_t shape = ShapeOf(row);
    const Trace* trace = nullptr;
    for (const Trace& t : traces)
      if (t.shape == shape) trace = &t;
    if (!trace && row.size() <= 21 && traces.size() < kMaxTraces) {
      traces.push_back(MakeTrace(ops, row));
      traces.back().shape = shape;
      trace = &traces.back();
    }
    if (trace)
      RunTrace(*trace, row, uses);
    else
      Run(ops, row, uses);
  }

  // The steps in one pass: a section that does not show is jumped over.
  void Run(const std::vector<RowOp>& ops, std::span<const RowValue> row, const std::vector<uint8_t>& uses) {
    const RowOp* const first = ops.data();
    const RowOp* const last = first + ops.size();
    for (const RowOp* op = first; op != last; ++op) {
      switch (op->kind) {
        case RowOp::Kind::kText:
          Put(op->text);
          if (op->line_at != std::string::npos) line_start = end - (op->text.size() - op->line_at);
          break;
        case RowOp::Kind::kNewline:
          LineEnd(op->text);
          break;
        case RowOp::Kind::kValue:
        case RowOp::Kind::kRawValue: {
          const bool raw = op->kind == RowOp::Kind::kRawValue;
          if (op->ref < 0) {
            const TopValue& t = tops[static_cast<size_t>(-1 - op->ref)];
            if (t.kind == TopValue::Kind::kText) Put(raw ? t.text : t.escaped);  // a flag shows nothing
            break;
          }
          PutValue(static_cast<size_t>(op->ref), raw, row, uses);
          break;
        }
        case RowOp::Kind::kSection:
        case RowOp::Kind::kInverted:
          if (Shows(op->ref, row) == (op->kind == RowOp::Kind::kInverted)) {
            op = first + op->end - 1;
            break;
          }
          section_on_line = true;
          break;
        case RowOp::Kind::kSectionEnd:
          section_on_line = true;
          break;
      }
    }
  }
};

ListWriter::ListWriter(Plan& plan, const base::json& data) : plan_(plan), state_(std::make_unique<State>()) {
  state_->data = data;
}

ListWriter::~ListWriter() = default;

std::unique_ptr<ListWriter> ListWriter::Open(std::string_view name, std::string_view key,
                                             std::span<const std::string_view> fields, const base::json& data) {
  const Pages& set = Set();
  auto it = set.pages.find(name);
  if (it == set.pages.end()) return nullptr;
  Page& page = *it->second;
  Plan* plan = nullptr;
  {
    std::lock_guard lock(page.plans_lock);
    for (const auto& p : page.plans)
      if (p->key == key && std::equal(p->fields.begin(), p->fields.end(), fields.begin(), fields.end())) {
        plan = p.get();
        break;
      }
    if (!plan) {
      auto made = std::make_unique<Plan>();
      made->key = key;
      made->fields.assign(fields.begin(), fields.end());
      made->uses.assign(fields.size(), 0);
      made->name = name;
      made->page = &page;
      made->Make(set);
      plan = page.plans.emplace_back(std::move(made)).get();
    }
  }
  if (!plan->usable) return nullptr;
  std::unique_ptr<ListWriter> w(new ListWriter(*plan, data));
  State& s = *w->state_;
  const mst::data derived = DerivedKeys(data);
  s.escaped.resize(fields.size());
  s.escaped_in.assign(fields.size(), 0);
  s.tops.resize(plan->tops.size());
  for (size_t i = 0; i < plan->tops.size(); ++i)
    if (!FindTop(plan->tops[i], derived, data, &s.tops[i])) return nullptr;
  s.out.reserve(page.last_size.load(std::memory_order_relaxed) + kRenderSlack);
  if (!RenderInto(plan->head, name, data, derived, s.out).ok()) return nullptr;  // Render tells why
  s.head_size = s.line_start = s.end = s.out.size();
  s.out.resize(s.out.capacity());
  s.Run(plan->lead, {}, plan->uses);
  return w;
}

void ListWriter::Row(std::span<const RowValue> row) {
  State& s = *state_;
  ++s.row_no;
  s.section_on_line = true;
  s.WriteRow(plan_.row, row, plan_.uses);
  s.section_on_line = true;
  ++rows_;
}

base::Result<std::string> ListWriter::Finish(const base::json& data) {
  State& s = *state_;
  const bool changed = data != s.data;
  const mst::data derived = DerivedKeys(data);
  if (changed) {
    for (size_t i = 0; i < plan_.tops.size(); ++i) {
      TopValue now;
      if (!FindTop(plan_.tops[i], derived, data, &now) || (plan_.fixed[i] && now != s.tops[i]))
        return base::Status::Fail("rows read changed data");
      s.tops[i] = std::move(now);
    }
  }
  s.Run(plan_.trail, {}, plan_.uses);
  if (plan_.trail_ends_page) s.LineEnd({});  // the renderer's last line
  s.out.resize(s.end);
  if (changed) {
    std::string head;
    if (auto st = RenderInto(plan_.head, plan_.name, data, derived, head); !st.ok()) return st;
    s.out.replace(0, s.head_size, head);
  }
  if (auto st = RenderInto(plan_.tail, plan_.name, data, derived, s.out); !st.ok()) return st;
  plan_.page->last_size.store(s.out.size(), std::memory_order_relaxed);
  return std::move(s.out);
}

}  // namespace web
