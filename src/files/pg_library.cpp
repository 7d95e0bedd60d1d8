#include "files/pg_library.h"

#include <dlfcn.h>

const Libpq *libpq(std::string &error) {
    static Libpq functions;
    static std::string failed;
    static bool tried = false;
    if (!tried) {
        tried = true;
        void *lib = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
        if (!lib) failed = dlerror();
#define QXM_LIBPQ_LOAD(f) \
        if (lib && failed.empty() && !(functions.f = (decltype(&::f))dlsym(lib, #f))) failed = "no " #f " in libpq.so.5";
        QXM_LIBPQ_FUNCTIONS(QXM_LIBPQ_LOAD)
#undef QXM_LIBPQ_LOAD
    }
    if (failed.empty()) return &functions;
    error = "the PostgreSQL client library cannot be loaded (Debian's package libpq5): " + failed;
    return nullptr;
}
