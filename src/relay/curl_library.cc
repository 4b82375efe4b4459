/*
 * Opens libcurl at run time, looks up its functions by name and keeps their pointers in one table
 * shared by the whole process. curl_library() runs load() through a once flag and then answers
 * from load_error, while curl() hands out the same table with no load and no check. The
 * multi_perform entry is swapped for a wrapper, so callers that go through the table get the
 * interrupt hold without asking for it.
 */
#include "relay/curl_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>

#include "platform/signals.h"

namespace ferrylo::relay {
namespace {

constexpr std::string_view INIT_FAILED = "failed to initialize HTTP client";

CurlLibrary loaded{};
// Empty means success. It is written only inside load(), under the once flag, so curl_library()
// reads it without a lock.
std::optional<std::string> load_error;
decltype(&::curl_multi_perform) real_multi_perform = nullptr;

// curl starts its name-lookup threads in here; they keep the blocked SIGINT they start with, so
// Ctrl+C never lands on one of them.
CURLMcode multi_perform_holding(CURLM* multi, int* running) {
  // Lives until the return expression has been evaluated, so the hold spans the whole call.
  const platform::InterruptHold hold;
  return real_multi_perform(multi, running);
}

template <class F>
bool resolve(void* handle, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  if (slot == nullptr) load_error = fmt::format("{}: {} lacks {}", INIT_FAILED, CURL_LIBRARY, name);
  return slot != nullptr;
}

void load() {
  // Kept loaded for the life of the process, as a linked library would be.
  void* handle = ::dlopen(CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror() clears its message when read, so the one result is kept for both the null test and
    // the text.
    const char* why = ::dlerror();
    load_error = fmt::format("{}: {} could not be loaded ({})", INIT_FAILED, CURL_LIBRARY,
                             why != nullptr ? why : "unknown reason");
    return;
  }
  CurlLibrary& c = loaded;
  // The chain stops at the first missing name, so load_error names that one, as in "libcurl.so.4
  // lacks curl_easy_pause".
  const bool all = resolve(handle, c.global_init, "curl_global_init") &&
                   resolve(handle, c.easy_init, "curl_easy_init") &&
                   resolve(handle, c.easy_cleanup, "curl_easy_cleanup") &&
                   resolve(handle, c.easy_setopt, "curl_easy_setopt") &&
                   resolve(handle, c.easy_getinfo, "curl_easy_getinfo") &&
                   resolve(handle, c.easy_strerror, "curl_easy_strerror") &&
                   resolve(handle, c.easy_pause, "curl_easy_pause") &&
                   resolve(handle, c.multi_init, "curl_multi_init") &&
                   resolve(handle, c.multi_cleanup, "curl_multi_cleanup") &&
                   resolve(handle, c.multi_add_handle, "curl_multi_add_handle") &&
                   resolve(handle, c.multi_remove_handle, "curl_multi_remove_handle") &&
                   resolve(handle, c.multi_perform, "curl_multi_perform") &&
                   resolve(handle, c.multi_info_read, "curl_multi_info_read") &&
                   resolve(handle, c.multi_poll, "curl_multi_poll") &&
                   resolve(handle, c.multi_strerror, "curl_multi_strerror") &&
                   resolve(handle, c.slist_append, "curl_slist_append") &&
                   resolve(handle, c.slist_free_all, "curl_slist_free_all") &&
                   resolve(handle, c.url, "curl_url") &&
                   resolve(handle, c.url_cleanup, "curl_url_cleanup") &&
                   resolve(handle, c.url_set, "curl_url_set") &&
                   resolve(handle, c.url_strerror, "curl_url_strerror");
  if (!all) return;
  // Saved before the entry is replaced; the other way round, the wrapper would call itself without
  // end.
  real_multi_perform = c.multi_perform;
  c.multi_perform = multi_perform_holding;
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) load_error = std::string(INIT_FAILED);
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  static std::once_flag once;
  std::call_once(once, load);
  if (load_error) return util::fail_message(*load_error);
  return &loaded;
}

const CurlLibrary& curl() {
  return loaded;
}

}  // namespace ferrylo::relay
