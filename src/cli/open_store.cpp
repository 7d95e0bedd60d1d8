// What the command line opens below every tool: the settings file of the
// folder worked in, and the store that it names.
#include <memory>
#include <string>

#include "cli/cli.h"
#include "settings/settings.h"
#include "store/store.h"
#ifdef QXM_POSTGRES
#include "store/pg_store.h"
#endif

namespace {
std::string settings_path = "qxm.conf";
}  // namespace

const std::string &settings_file() { return settings_path; }
void choose_settings_file(const std::string &path) { settings_path = path; }

bool open_store(std::string &error, void (*waiting)(Waiting)) {
    if (settings.store.empty()) return true;
#ifdef QXM_POSTGRES
    std::unique_ptr<Backend> b = pg_backend(settings.store, error, waiting);
    if (!b) return false;
    use_backend(std::move(b));
    return true;
#else
    (void)waiting;
    error = "qxm.conf names a database, and this build has no PostgreSQL backend";
    return false;
#endif
}
