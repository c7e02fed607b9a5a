#include "console/web/templates.h"

#include <dirent.h>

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

base::Status Parse(const std::string& name, const std::string& text) {
  mst::mustache t(text);
  if (!t.is_valid()) return base::Status::Fail("template " + name + ": " + t.error_message());
  return base::Status::Ok();
}

mst::data ToData(const base::json& j) {
  switch (j.type()) {
    case base::json::value_t::object: {
      mst::data d{mst::data::type::object};
      for (auto it = j.begin(); it != j.end(); ++it) d.set(it.key(), ToData(it.value()));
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

void SetTemplates(std::map<std::string, std::string> set) { Set() = std::move(set); }

bool HasTemplate(std::string_view name) { return Set().count(std::string(name)) > 0; }

base::Result<std::string> Render(std::string_view name, const base::json& data) {
  const auto& set = Set();
  auto it = set.find(std::string(name));
  if (it == set.end()) return base::Status::Fail("html/template: \"" + std::string(name) + "\" is undefined");
  mst::data d = ToData(data.is_object() ? data : base::json::object());
  if (data.is_object()) {
    for (auto kv = data.begin(); kv != data.end(); ++kv) {
      if (kv.value().is_string()) d.set(kv.key() + "_q", nv::base::http::QueryEscape(kv.value().get<std::string>()));
      d.set(kv.key() + "_js", base::JsonDump(kv.value()));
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
