#pragma once

#include <curl/curl.h>

#include "util/error.h"

// libcurl, loaded on the first request rather than at start-up: it brings some thirty shared
// libraries of its own, which commands that never reach the relay should not pay for.
namespace ferrylo::relay {

// The name the library is loaded under.
inline constexpr const char* CURL_LIBRARY = "libcurl.so.4";

// The functions of libcurl this program calls, resolved once.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
};

// Loads and initializes libcurl once per process; later calls give the same answer. Fails with
// "failed to initialize HTTP client: ..." naming what is missing.
Result<const CurlLibrary*> curl_library();

// The library once loaded; only for code that runs after curl_library() succeeded.
const CurlLibrary& curl();

}  // namespace ferrylo::relay
