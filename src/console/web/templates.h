// The console's page templates (kainjow mustache), parsed once at start and
// only read afterwards. The templates read the keys of the page's JSON data
// directly: {{key}} is escaped for HTML text and quoted attributes;
// {{key_q}} is a top-level text percent-encoded for a URL query; {{{key_js}}}
// a top-level value JSON-encoded for a script; {{> top.html}} includes another
// template with the same data. A missing key is false and empty.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/core/json.h"
#include "base/core/status.h"
// Pages whose list section is written a row at a time, equal to Render.
#include "console/web/list_writer.h"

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

}  // namespace web
