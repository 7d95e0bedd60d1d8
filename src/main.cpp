// The program: the command line's reports, or the settings, the terminal and
// the screens, one after another from the welcome banner to the way out.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/cli.h"
#include "files/lock.h"
#include "cli/report.h"
#include "screens/console.h"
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

namespace {

const int screen_columns = 82, form_rows = 30;
const int banner_rows = 22;  // the banner's three blank rows, its picture and its prompt

// The key that ends the notice of a small window, or the window grown to
// the screens' size meanwhile (a web terminal gives its window's size only
// once the session has begun); left alone, the session ends as at any key.
void await_key_or_room() {
    const int step_ms = 200;
    for (long long waited_ms = 0; !terminal::key(step_ms); waited_ms += step_ms) {
        int columns, rows;
        if (terminal::window_size(columns, rows) && columns >= screen_columns && rows >= form_rows) return;
        if (settings.idle_ms >= 0 && waited_ms >= settings.idle_ms) left_alone();
    }
}

// A window smaller than the screens is said, in English and in Chinese,
// where it can be read before the banner: in the blank rows the banner
// begins with when the banner fits below it, else (the banner would scroll
// it away) on a screen of its own until a key is pressed or the window
// grows to the screens' size; without a keyboard, on stderr.
void warn_of_window(const std::string &warning, bool banner_fits) {
    if (banner_fits) {
        terminal::write(warning.data(), warning.size());
        terminal::move(0, 0);
    } else if (terminal::keyboard()) {
        std::string shown = warning + "\n\nPress any key to go on. 按任意键继续。";
        terminal::write(shown.data(), shown.size());
        await_key_or_room();
        terminal::clear();
    } else {
        put(stderr, as_utf8(warning, false) + "\n");
    }
}

// A start that waits for its database says so, and for what, in the
// notices' layout, until it is let in (or given up on).
bool waited = false;
void say_waiting(Waiting what) {
    const char *message = what == Waiting::Answer ? "正在连接数据库服务器，请稍候" : "正在等待数据库服务器接纳本次会话，请稍候";
    if (!waited) terminal::open();
    waited = true;
    clear_screen();
    hide();
    color(LIGHT_RED);
    print_line(nl(8) + sp(39 - (int)std::strlen(message) / 2) + message + nl(5));
    terminal::flush();
}

}  // namespace

int main(int argc, char **argv) {
    use_backend(file_backend());  // unless qxm.conf names a database (open_store)
    int status = command_line(argc, argv, {QXM_DATA_DIR, QXM_SETTINGS_FILE});
    if (status >= 0) return status;
    std::string error;
    if (!load_settings(settings_file().c_str(), error)) return fail(error, 2);
    const bool store_open = open_store(error, say_waiting);
    if (waited) clear_screen();  // the notice goes, as a screen's transfer clears it
    if (!store_open) {
        if (waited) terminal::close();  // the terminal as it was, for the last words
        return fail(error, 2);
    }
    keep_session_open();  // counted among the sessions open now (--watch)
    int columns, rows;
    std::string window;
    if (terminal::window_size(columns, rows) && (columns < screen_columns || rows < form_rows)) {
        const std::string size = std::to_string(columns) + "x" + std::to_string(rows);
        window = "qxm: this window is " + size + "; the screens need 82 columns, and 30 rows for the longer forms\n"
                 "qxm：此窗口为 " + size + "，界面需要 82 列，较长的表单需要 30 行";
    }
    if (!waited) terminal::open();
    if (!window.empty()) warn_of_window(window, columns >= screen_columns && rows >= banner_rows);
    return run_screens(welcome);
}
