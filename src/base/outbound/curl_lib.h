// libcurl, loaded on the first outbound request instead of at start: the
// library and the forty or so it depends on (TLS, Kerberos, LDAP, IDN,
// compressors) are mapped and relocated only when the process first calls
// out, and an idle process that never does holds none of their pages. The
// functions the client calls sit in one typed table, looked up once.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/io/shared_lib.h"

namespace nv::base {

// The library's functions, with the types its header declares.
struct CurlLib {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_mime_init) mime_init;
  decltype(&::curl_mime_free) mime_free;
  decltype(&::curl_mime_addpart) mime_addpart;
  decltype(&::curl_mime_name) mime_name;
  decltype(&::curl_mime_data) mime_data;
  decltype(&::curl_mime_data_cb) mime_data_cb;
  decltype(&::curl_mime_filename) mime_filename;
  decltype(&::curl_mime_type) mime_type;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
  std::unique_ptr<SharedLib> so;  // kept open for the life of the process
};

// The library's name as the loader looks it up (its soname, set by the build).
const char* CurlSoname();

// Opens `soname` and looks up every function of the table. Fails, with a
// message naming the library and the cause in *error, when the library is
// missing or lacks a function; nothing stays loaded then. Does not initialise
// the library. Any thread.
std::unique_ptr<CurlLib> LoadCurlLib(const char* soname, std::string* error);

// The table for CurlSoname(), loaded and globally initialised on the first call and kept for
// the life of the process; nullptr when that failed, with the reason in
// *error ("cannot load libcurl.so.4: ...", "... has no function ...", the
// same on every later call). Any thread.
const CurlLib* Curl(std::string* error);

}  // namespace nv::base
