// Preloaded into the binary by end-to-end tests, it makes the system refuse new threads as one
// at its process limit would: with FERRYLO_THREADS_FAIL set, every pthread_create fails with
// EAGAIN (and std::thread throws std::system_error).
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  if (std::getenv("FERRYLO_THREADS_FAIL") != nullptr) return EAGAIN;
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pthread_create"));
  return real(thread, attr, start, arg);
}
