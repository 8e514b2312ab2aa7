// Preloaded into the service mode by its process test: every thread started through the C++
// standard library fails to start (EAGAIN), as when the system has no room for one more. Threads
// that libraries start with their own entry points are left alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static create_fn real;
  if (!real) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  Dl_info info;
  if (dladdr((void*)start, &info) && info.dli_fname && strstr(info.dli_fname, "libstdc++")) {
    return EAGAIN;
  }
  return real(thread, attr, start, arg);
}
