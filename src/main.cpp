// The program: the command line's reports, or the settings, the terminal and
// the screens, one after another from the welcome banner to the way out.
#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "cli/report.h"
#include "screens/screens.h"
#include "settings/settings.h"
#include "store/files_backend.h"
#include "terminal/terminal.h"

// Where this program works, as its build says (CMakeLists.txt).
#ifndef QXM_DATA_DIR
#define QXM_DATA_DIR ""
#endif
#ifndef QXM_SETTINGS_FILE
#define QXM_SETTINGS_FILE ""
#endif

int main(int argc, char **argv) {
    use_backend(file_backend());  // unless qxm.conf names a database (open_store)
    int status = command_line(argc, argv, {QXM_DATA_DIR, QXM_SETTINGS_FILE});
    if (status >= 0) return status;
    std::string error;
    if (!load_settings(settings_file().c_str(), error) || !open_store(error)) return fail(error, 2);
    int columns, rows;
    if (terminal::window_size(columns, rows) && (columns < 82 || rows < 30))
        std::fprintf(stderr, "qxm: this window is %dx%d; the screens need 82 columns, and 30 rows for the longer forms\n",
                     columns, rows);
    terminal::open();
    return run_screens(welcome);
}
