#include "console/web/templates.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <kainjow/mustache.hpp>

#include "base/core/text.h"
#include "base/http/form.h"
#include "base/io/file_util.h"
#include "console/web/template_set.h"
#include "frontend/asset/asset.h"

namespace web {

using namespace detail;

namespace detail {

std::string EscapeHtml(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && !kHtmlSpecial[static_cast<unsigned char>(s[i])]) ++i;
  if (i == s.size()) return s;
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s, 0, i);
  AppendEscapedHtml(out, std::string_view(s).substr(i));
  return out;
}

// One template: its text, and its parsed form made by the first render and

Pages& Set() {
  static Pages set;  // written once before serving
  return set;
}

}  // namespace detail

namespace {


bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::unordered_set<std::string> FindWords(const Pages& set) {
  std::unordered_set<std::string> words;
  for (const auto& [name, page] : set.pages) {
    const std::string& text = page->Text();
    for (size_t i = 0; i < text.size();) {
      if (!IsWordChar(text[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < text.size() && IsWordChar(text[j])) ++j;
      words.emplace(text.data() + i, j - i);
      i = j;
    }
  }
  return words;
}

// Every word (letters, digits, "_") of the set's texts: no template can ask
// for a key that is not among them. Found by the first render after the set
// was installed (replaced with the set), so an idle process holds none.
struct Words {
  std::once_flag once;
  std::unordered_set<std::string> set;
};
std::unique_ptr<Words>& WordsOfSet() {
  static std::unique_ptr<Words> words = std::make_unique<Words>();
  return words;
}
const std::unordered_set<std::string>& TemplateWords() {
  Words& w = *WordsOfSet();
  std::call_once(w.once, [&w] { w.set = FindWords(Set()); });
  return w.set;
}

// Whether a template may read the key `word`: a key with characters beyond
// letters, digits and "_" always counts as asked for. Keys that no template
// names are neither converted nor given their derived forms, so a page of
// thousands of rows carries only the fields its template shows.
bool Asked(const std::string& word) {
  for (char c : word)
    if (!IsWordChar(c)) return true;
  return TemplateWords().contains(word);
}

base::Status Parse(const std::string& name, const std::string& text) {
  mst::mustache t(text);
  if (!t.is_valid()) return base::Status::Fail("template " + name + ": " + t.error_message());
  return base::Status::Ok();
}

mst::data ToData(const base::json& j) {
  switch (j.type()) {
    case base::json::value_t::object: {
      mst::data d{mst::data::type::object};
      for (auto it = j.begin(); it != j.end(); ++it)
        if (Asked(it.key())) d.set(it.key(), ToData(it.value()));
      return d;
    }
    case base::json::value_t::array: {
      mst::data d{mst::data::type::list};
      for (const auto& v : j) d.push_back(ToData(v));
      return d;
    }
    case base::json::value_t::string:
      return mst::data(j.get<std::string>());
    case base::json::value_t::boolean:
      return mst::data(j.get<bool>());
    case base::json::value_t::null:
    case base::json::value_t::discarded:
      return mst::data(false);
    default:
      return mst::data(j.dump());
  }
}

// The page data as the renderer asks for it: a value is converted from the
// JSON when a tag names it, and lives as long as the section it was found in,
// so a list of thousands of rows is never converted whole (converting it all
// cost most of a large page's time and memory). Objects inside lists and
// objects stay JSON; the renderer sees a stand-in value that this context
// maps back to its JSON object when the renderer enters it. The answers are
// those of the fully converted data (ToData plus `extras` set over it).
class LazyContext final : public mst::basic_context<std::string> {
 public:
  LazyContext(const base::json& root, const mst::data& extras, const mst::data& partials)
      : extras_(extras), partials_(partials) {
    frames_.push_back(std::make_unique<Frame>(Frame{nullptr, &root, {}, {}, {}, {}}));
  }

  void push(const mst::data* d) override {
    frames_.push_back(std::make_unique<Frame>(Frame{d, JsonOf(d), {}, {}, {}, {}}));
  }
  void pop() override { frames_.pop_back(); }

  const mst::data* get(const std::string& name) const override {
    if (name == ".") return frames_.back()->item ? frames_.back()->item : nullptr;
    // The parts between dots are taken as the walk reaches them: a lookup
    // makes nothing of its own (a page of thousands of rows makes many).
    for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
      const mst::data* v = nullptr;
      const base::json* j = nullptr;
      for (size_t i = 0;;) {
        size_t dot = name.find('.', i);
        if (dot == std::string::npos) dot = name.size();
        const std::string_view part(name.data() + i, dot - i);
        if (i == 0) {
          Find(**f, part, &v, &j);
        } else if (j) {
          FindIn(**f, *j, part, &v, &j);
        } else {
          v = v ? v->get(std::string(part)) : nullptr;
          j = nullptr;
        }
        if (!v || dot == name.size()) break;
        i = dot + 1;
      }
      if (v) return v;
    }
    return nullptr;
  }

  const mst::data* get_partial(const std::string& name) const override { return partials_.get(name); }

 private:
  static constexpr size_t kSeenRoom = 32;  // values a frame finds, about (a row of a listing page)
  // A list made of JSON objects: its items stand for the array's elements.
  struct List {
    const mst::data* first;
    size_t count;
    const base::json* array;
  };
  struct Frame {
    const mst::data* item;   // what the renderer entered (null for the top)
    const base::json* json;  // the JSON object it stands for, or null
    std::list<mst::data> made;  // values found in this frame (nothing is made for a frame that finds none)
    std::vector<std::pair<const base::json*, const mst::data*>> seen;  // the same, by their JSON value
    std::vector<List> lists;                                           // stand-ins among them
    std::vector<std::pair<const mst::data*, const base::json*>> objects;
  };

  const base::json* JsonOf(const mst::data* d) const {
    for (const auto& f : frames_) {
      for (const List& l : f->lists)
        if (d >= l.first && d < l.first + l.count) return &(*l.array)[static_cast<size_t>(d - l.first)];
      for (const auto& [data, json] : f->objects)
        if (data == d) return json;
    }
    return nullptr;
  }

  // `name` in frame `f`: the top frame's derived values and partials first
  // (they were set over the data), then its JSON object, else the entered
  // value itself.
  void Find(Frame& f, std::string_view name, const mst::data** v, const base::json** j) const {
    *v = nullptr;
    *j = nullptr;
    if (!f.item) {
      if ((*v = partials_.get(std::string(name)))) return;  // set over the derived values
      if ((*v = extras_.get(std::string(name)))) return;
    }
    if (f.json) return FindIn(f, *f.json, name, v, j);
    if (f.item) *v = f.item->get(std::string(name));
  }

  void FindIn(Frame& f, const base::json& obj, std::string_view name, const mst::data** v,
              const base::json** j) const {
    *v = nullptr;
    *j = nullptr;
    if (!obj.is_object()) return;
    // The name is a tag's (or a part of one): a key some template asks for.
    auto it = obj.find(name);
    if (it == obj.end()) return;
    const base::json& value = it.value();
    for (const auto& [json, data] : f.seen)
      if (json == &value) {
        *v = data;
        *j = value.is_object() ? &value : nullptr;
        return;
      }
    mst::data& made = f.made.emplace_back(Convert(value));
    if (f.seen.empty()) f.seen.reserve(kSeenRoom);
    f.seen.emplace_back(&value, &made);
    *v = &made;
    if (value.is_object()) {
      f.objects.emplace_back(&made, &value);
      *j = &value;
    } else if (made.is_non_empty_list() && value.is_array() && value.front().is_object()) {
      f.lists.push_back({&made.list_value().front(), made.list_value().size(), &value});
    }
  }

  // A value as the renderer sees it; objects and arrays of objects become
  // stand-ins resolved through this context.
  static mst::data Convert(const base::json& j) {
    if (j.is_object()) return mst::data(mst::data::type::bool_true);
    if (j.is_array()) {
      bool objects = !j.empty();
      for (const auto& e : j) objects = objects && e.is_object();
      if (!objects) return ToData(j);
      mst::data list{mst::data::type::list};
      for (size_t i = 0; i < j.size(); ++i) list.push_back(mst::data(mst::data::type::bool_true));
      return list;
    }
    return ToData(j);
  }

  const mst::data& extras_;
  const mst::data& partials_;
  std::vector<std::unique_ptr<Frame>> frames_;
};

}  // namespace

namespace {

// Every page of the compiled-in store that parses, by its short name, with
// its store name and text; the first that does not parse is the failure.
template <typename Take>
base::Status EachStorePage(Take take) {
  for (const std::string& name : asset::AssetNames()) {
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".html") != 0) continue;
    auto text = asset::UnpackAsset(name);  // whoever keeps the text keeps it: the store need not
    if (!text.ok()) continue;
    std::string short_name = name;
    if (size_t at = short_name.find("static/views/"); at != std::string::npos) short_name.erase(at, 13);
    if (auto st = Parse(short_name, *text); !st.ok()) return st;
    take(short_name, name, std::move(*text));
  }
  return base::Status::Ok();
}

// Makes `pages` the set used by Render; `valid` tells whether every page parses.
void Install(std::map<std::string, std::unique_ptr<Page>, std::less<>> pages, bool valid) {
  WordsOfSet() = std::make_unique<Words>();
  Pages& all = Set();
  all.pages = std::move(pages);
  all.partials = mst::data{mst::data::type::object};
  all.valid = valid;
  for (auto& [name, page] : all.pages) {
    Page* p = page.get();
    all.partials.set(name, mst::partial([p] { return p->Text(); }));
  }
}

}  // namespace

base::Result<std::map<std::string, std::string>> loadTemplate() {
  std::map<std::string, std::string> set;
  auto keep = [&set](const std::string& short_name, const std::string&, std::string text) {
    set[short_name] = std::move(text);
  };
  if (auto st = EachStorePage(keep); !st.ok()) return st;
  return set;
}

base::Status UseStoreTemplates() {
  std::map<std::string, std::unique_ptr<Page>, std::less<>> pages;
  auto later = [&pages](const std::string& short_name, const std::string& name, std::string) {
    auto page = std::make_unique<Page>();
    // The bytes are compiled in and unpacked once already: a second time
    // gives the same text.
    page->load = [name] {
      auto text = asset::UnpackAsset(name);
      return text.ok() ? std::move(*text) : std::string();
    };
    pages[short_name] = std::move(page);
  };
  if (auto st = EachStorePage(later); !st.ok()) return st;
  Install(std::move(pages), true);
  return base::Status::Ok();
}

base::Result<std::map<std::string, std::string>> LoadTemplateDir(const std::string& dir) {
  std::map<std::string, std::string> set;
  DIR* d = opendir(dir.c_str());
  if (!d) return base::Status::Fail("html/template: pattern matches no files: `" + dir + "/*`");
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    auto text = base::ReadFile(dir + "/" + name);
    if (!text.ok()) continue;  // a folder or an unreadable file
    if (auto st = Parse(name, *text); !st.ok()) {
      closedir(d);
      return st;
    }
    set[name] = std::move(*text);
  }
  closedir(d);
  if (set.empty()) return base::Status::Fail("html/template: pattern matches no files: `" + dir + "/*`");
  return set;
}

void SetTemplates(std::map<std::string, std::string> set) {
  std::map<std::string, std::unique_ptr<Page>, std::less<>> pages;
  bool valid = true;
  for (auto& [name, text] : set) {
    valid = valid && Parse(name, text).ok();
    auto page = std::make_unique<Page>();
    page->text = std::move(text);
    pages.emplace(name, std::move(page));
  }
  Install(std::move(pages), valid);
}

bool HasTemplate(std::string_view name) { return Set().pages.count(name) > 0; }

namespace detail {

mst::data DerivedKeys(const base::json& data) {
  mst::data d{mst::data::type::object};
  if (data.is_object()) {
    for (auto kv = data.begin(); kv != data.end(); ++kv) {
      if (kv.value().is_string() && Asked(kv.key() + "_q"))
        d.set(kv.key() + "_q", nv::base::PercentEncodeQuery(kv.value().get<std::string>()));
      if (Asked(kv.key() + "_js")) d.set(kv.key() + "_js", base::JsonDump(kv.value()));
    }
  }
  return d;
}

base::Status RenderInto(Page& page, std::string_view name, const base::json& data, const mst::data& d,
                        std::string& out) {
  const Pages& set = Set();
  const base::json empty = base::json::object();
  mst::mustache& parsed = page.Parsed();
  if (!parsed.is_valid()) return base::Status::Fail("template " + std::string(name) + ": " + parsed.error_message());
  LazyContext ctx(data.is_object() ? data : empty, d, set.partials);
  // Rendering only reads the parsed form: the renderer writes its error text
  // only for a partial that does not parse or for a lambda, and the data
  // holds no lambda. So threads share it when every page parses; otherwise
  // each render has a copy of its own.
  std::optional<mst::mustache> copy;
  if (!set.valid) copy.emplace(parsed);
  mst::mustache& t = copy ? *copy : parsed;
  // Rendered straight into the page's text (no stream, no copy of it).
  struct Sink {
    std::string& text;
    Sink& operator<<(const std::string& piece) {
      text += piece;
      return *this;
    }
  } sink{out};
  t.render(ctx, sink);
  if (!t.is_valid()) return base::Status::Fail("template " + std::string(name) + ": " + t.error_message());
  return base::Status::Ok();
}

}  // namespace detail

base::Result<std::string> Render(std::string_view name, const base::json& data) {
  const Pages& set = Set();
  auto it = set.pages.find(name);
  if (it == set.pages.end()) return base::Status::Fail("html/template: \"" + std::string(name) + "\" is undefined");
  Page& page = *it->second;
  std::string out;
  // Pages of one name come out about as long as the last: no growing by copies.
  out.reserve(page.last_size.load(std::memory_order_relaxed) + kRenderSlack);
  base::Status st = RenderInto(page, name, data, DerivedKeys(data), out);
  page.last_size.store(out.size(), std::memory_order_relaxed);
  if (!st.ok()) return st;
  return out;
}

}  // namespace web
