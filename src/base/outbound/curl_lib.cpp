/*
 * Opens libcurl at run time, fills a table of function pointers from it and shares one initialised
 * table across the process. Curl passes the name from CurlSoname to LoadCurlLib, runs the global
 * initialisation and only then publishes the table. A failure leaves the table null and its text
 * is kept for later callers.
 */
#include "base/outbound/curl_lib.h"

#include <mutex>

#ifndef NV_CURL_SONAME
// A definition from the build must be a quoted string, since CurlSoname returns it as a const
// char*.
#define NV_CURL_SONAME "libcurl.so.4"
#endif

namespace nv::base {

const char* CurlSoname() { return NV_CURL_SONAME; }

std::unique_ptr<CurlLib> LoadCurlLib(const char* soname, std::string* error) {
  std::unique_ptr<SharedLib> so = SharedLib::Open(soname, error);
  if (so == nullptr) return nullptr;
  auto t = std::make_unique<CurlLib>();
  // The chain stops at the first name that does not bind, so later look-ups cannot overwrite its
  // message in *error.
  const bool ok = so->Bind("curl_global_init", t->global_init, error) &&
                  so->Bind("curl_easy_init", t->easy_init, error) &&
                  so->Bind("curl_easy_cleanup", t->easy_cleanup, error) &&
                  so->Bind("curl_easy_reset", t->easy_reset, error) &&
                  so->Bind("curl_easy_setopt", t->easy_setopt, error) &&
                  so->Bind("curl_easy_perform", t->easy_perform, error) &&
                  so->Bind("curl_easy_getinfo", t->easy_getinfo, error) &&
                  so->Bind("curl_easy_strerror", t->easy_strerror, error) &&
                  so->Bind("curl_slist_append", t->slist_append, error) &&
                  so->Bind("curl_slist_free_all", t->slist_free_all, error) &&
                  so->Bind("curl_mime_init", t->mime_init, error) &&
                  so->Bind("curl_mime_free", t->mime_free, error) &&
                  so->Bind("curl_mime_addpart", t->mime_addpart, error) &&
                  so->Bind("curl_mime_name", t->mime_name, error) &&
                  so->Bind("curl_mime_data", t->mime_data, error) &&
                  so->Bind("curl_mime_data_cb", t->mime_data_cb, error) &&
                  so->Bind("curl_mime_filename", t->mime_filename, error) &&
                  so->Bind("curl_mime_type", t->mime_type, error) &&
                  so->Bind("curl_url", t->url, error) &&
                  so->Bind("curl_url_cleanup", t->url_cleanup, error) &&
                  so->Bind("curl_url_set", t->url_set, error) &&
                  so->Bind("curl_url_strerror", t->url_strerror, error);
  if (!ok) return nullptr;  // the library is closed again
  // The pointers are valid only while the library is open, so the table takes over its handle.
  t->so = std::move(so);
  return t;
}

const CurlLib* Curl(std::string* error) {
  static std::once_flag once;
  // Never freed: transfers and the handles' clean-up at thread exit call
  // into the library until the process ends.
  static CurlLib* table = nullptr;
  static std::string failure;
  // Concurrent first callers wait here until the lambda returns, so the reads below need no lock.
  // A failed load also returns normally, which uses up the flag: it is not tried again.
  std::call_once(once, [] {
    std::unique_ptr<CurlLib> t = LoadCurlLib(CurlSoname(), &failure);
    if (t == nullptr) return;
    if (CURLcode rc = t->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      failure = std::string(CurlSoname()) + " failed to initialise: " + t->easy_strerror(rc);
      t.release();  // initialised in part: stays loaded
      return;
    }
    table = t.release();
  });
  // On success *error is left untouched; Lib() passes nullptr.
  if (table == nullptr && error != nullptr) *error = failure;
  return table;
}

}  // namespace nv::base
