// --set-admin: the administrator's account and password into the settings
// file, the password typed twice without being shown and kept as its hash,
// every other line of the file as it was.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/stat.h>
#include <termios.h>
#endif

#include "cli/report.h"
#include "files/load.h"
#include "files/platform.h"
#include "files/write.h"
#include "settings/settings.h"
#include "text/gbk.h"

namespace {

#ifndef _WIN32
struct termios typed_before;  // the terminal as it was, put back on a signal too
void put_back(int sig) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &typed_before);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}
#endif

// Shows the prompt and reads one line from standard input, as UTF-8
// without its line end; false at the end of the input. `hidden`: what is
// typed on a terminal is not shown. The echo goes before the prompt shows,
// so that nothing typed after it is shown, nor flushed with the change.
bool asked(const std::string &prompt, bool hidden, std::string &line) {
    line.clear();
    auto show = [&] {
        put(stderr, prompt);
        std::fflush(stderr);
    };
#ifdef _WIN32
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (GetConsoleMode(in, &mode)) {
        if (hidden) SetConsoleMode(in, mode & ~ENABLE_ECHO_INPUT);
        show();
        std::wstring wide;
        wchar_t c;
        DWORD n;
        bool got = false;
        while (ReadConsoleW(in, &c, 1, &n, nullptr) && n == 1 && (got = true) && c != L'\n')
            if (c != L'\r') wide += c;
        if (hidden) {
            SetConsoleMode(in, mode);
            std::fputs("\n", stderr);
        }
        line = utf8_of(wide.c_str());
        return got;
    }
#else
    const bool terminal = hidden && tcgetattr(STDIN_FILENO, &typed_before) == 0;
    if (terminal) {
        struct termios quiet = typed_before;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) std::signal(sig, put_back);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
#endif
    show();
    int c;
    bool got = false;
    while ((c = std::getchar()) != EOF && (got = true) && c != '\n') line += (char)c;
#ifndef _WIN32
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &typed_before);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) std::signal(sig, SIG_DFL);
        std::fputs("\n", stderr);
    }
#endif
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = from_system(line);
    return got;
}

// Makes `path` an empty file of mode 0600, where none is.
bool made_private(const char *path) {
    const int fd = platform::open_path(path, O_WRONLY | O_CREAT | O_EXCL | platform::no_follow | platform::binary, 0600);
    if (fd < 0) return false;
#ifndef _WIN32
    fchmod(fd, 0600);  // as a umask such as 0277 would not leave it
#endif
    return close(fd) == 0;
}

}  // namespace

int set_administrator(const std::string &path) {
    const char *file = path.c_str();
    Text text;
    const Load l = load_file(file, text);
    if (l == Load::Unreadable) return fail(path + ": cannot be read (not a regular file this user may read)", 2);
    const bool had_file = l != Load::Missing;
    const std::string before(text.view());
    Settings now;
    std::string error;
    if (!parse_settings(before, now, error))
        return fail(faults_named(path, error) + "\nmend it first; " + path + " is unchanged", 2);

    std::string account, password, again;
    const std::string current = now.admin_account;
    if (!asked("administrator's account (six digits)" + (current.empty() ? "" : " [" + current + "]") + ": ", false,
               account))
        return fail("no account given; " + path + " is unchanged", 1);
    if (account.empty()) account = current;
    Settings probe;
    if (!parse_settings("admin_account = " + account, probe, error))
        return fail("the account must be six digits; " + path + " is unchanged", 1);
    if (!asked("new password: ", true, password) || password.empty())
        return fail("no password given; " + path + " is unchanged", 1);
    const bool same = asked("the same again: ", true, again) && again == password;
    std::memset(again.data(), 0, again.size());
    if (!same) {
        std::memset(password.data(), 0, password.size());
        return fail("the two passwords differ; " + path + " is unchanged", 1);
    }
    const std::string hash = admin_hash(password);
    std::memset(password.data(), 0, password.size());
    if (hash.empty()) return fail("the system could not make the password's hash; " + path + " is unchanged", 2);

    const std::string after = with_setting(with_setting(before, "admin_account", account), "admin_password", hash);
    if (!parse_settings(after, now, error) || now.admin_account != account || now.admin_password != hash)
        return fail(path + ": the new settings would not read back (" + error + "); it is unchanged", 2);
#ifndef _WIN32
    // Root working on a file of the service account's leaves it the
    // account's, which alone reads it.
    struct stat owner;
    const bool had_owner = platform::stat_path(file, owner);
#endif
    // A new file holds the hash from its first byte on: made the owner's
    // alone (whatever the umask), it keeps those bits when it is replaced.
    const bool made = !had_file && made_private(file);
    if (!replace_file(file, after)) {
        if (made) platform::remove_path(file);
        return fail(path + ": could not be written; it is unchanged", 2);
    }
#ifndef _WIN32
    if (had_owner && geteuid() == 0 && owner.st_uid != 0 && chown(file, owner.st_uid, owner.st_gid) != 0)
        return fail(path + ": written, but could not be given back to its owner", 2);
#endif
    report("the administrator %s and the password's hash are in %s\n", account.c_str(), from_system(path).c_str());
    return 0;
}
