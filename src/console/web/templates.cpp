#include "console/web/templates.h"

#include <dirent.h>

#include <cctype>
#include <unordered_set>

#include <kainjow/mustache.hpp>

#include "base/file_util.h"
#include "base/http/form.h"
#include "frontend/asset/asset.h"

namespace web {

namespace mst = kainjow::mustache;

namespace {

std::map<std::string, std::string>& Set() {
  static std::map<std::string, std::string> set;  // written once before serving
  return set;
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Every word (letters, digits, "_") of the set's texts: no template can ask
// for a key that is not among them (written with the set).
std::unordered_set<std::string>& TemplateWords() {
  static std::unordered_set<std::string> words;
  return words;
}

std::unordered_set<std::string> FindWords(const std::map<std::string, std::string>& set) {
  std::unordered_set<std::string> words;
  for (const auto& [name, text] : set) {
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

}  // namespace

base::Result<std::map<std::string, std::string>> loadTemplate() {
  std::map<std::string, std::string> set;
  for (const std::string& name : asset::AssetNames()) {
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".html") != 0) continue;
    auto text = asset::Asset(name);
    if (!text.ok()) continue;
    std::string short_name = name;
    if (size_t at = short_name.find("static/views/"); at != std::string::npos) short_name.erase(at, 13);
    if (auto st = Parse(short_name, *text); !st.ok()) return st;
    set[short_name] = std::move(*text);
  }
  return set;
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
  TemplateWords() = FindWords(set);
  Set() = std::move(set);
}

bool HasTemplate(std::string_view name) { return Set().count(std::string(name)) > 0; }

base::Result<std::string> Render(std::string_view name, const base::json& data) {
  const auto& set = Set();
  auto it = set.find(std::string(name));
  if (it == set.end()) return base::Status::Fail("html/template: \"" + std::string(name) + "\" is undefined");
  mst::data d = ToData(data.is_object() ? data : base::json::object());
  if (data.is_object()) {
    // Only the derived keys some template names are made: a listing's rows
    // are not written out as JSON for a page that never shows them so.
    for (auto kv = data.begin(); kv != data.end(); ++kv) {
      if (kv.value().is_string() && Asked(kv.key() + "_q"))
        d.set(kv.key() + "_q", nv::base::http::QueryEscape(kv.value().get<std::string>()));
      if (Asked(kv.key() + "_js")) d.set(kv.key() + "_js", base::JsonDump(kv.value()));
    }
  }
  for (const auto& [pname, ptext] : set) {
    const std::string* text = &ptext;
    d.set(pname, mst::partial([text] { return *text; }));
  }
  mst::mustache t(it->second);
  std::string out = t.render(d);
  if (!t.is_valid()) return base::Status::Fail("template " + std::string(name) + ": " + t.error_message());
  return out;
}

}  // namespace web
