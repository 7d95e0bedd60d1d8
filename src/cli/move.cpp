// --import FROM and --dump TO: a folder's three data files into the database
// that qxm.conf names; and every data file out as new files, one moment's:
// the database's records byte for byte the files they came from, or the
// data files themselves under the sessions' lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/report.h"
#include "files/load.h"
#include "files/lock.h"
#include "files/platform.h"
#include "files/service.h"
#include "settings/settings.h"
#include "store/files_backend.h"
#include "store/store.h"
#include "text/marked.h"
#ifdef QXM_POSTGRES
#include "store/pg_store.h"
#endif

namespace {

const char *const file_names[] = {"class.txt", "user.txt", "choise.txt"};
const char seats_name[] = "seats.txt";  // beside them where seats are set
const char journal_name[] = "journal.txt";  // and where the journal is on

bool names_a_database() { return !settings.store.empty(); }
const char no_database[] = "qxm.conf names no database (a store = line): the data files are the store already";

#ifdef _WIN32
bool there(const std::string &path) {
    struct stat st;
    return platform::stat_path(path.c_str(), st);
}
#else
bool there(const std::string &path) {  // a symlink too, dangling or not
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
#endif

// Writes a file that must not be there yet, and syncs it. A dump holds the
// students' passwords: its files are the owner's alone, as the service's are.
bool write_new(const std::string &path, std::string_view bytes) {
    int fd = platform::open_path(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | platform::no_follow | platform::binary, 0600);
    if (fd < 0) return false;
    bool fine = platform::write_all(fd, bytes.data(), bytes.size());
    fine = platform::sync_file(fd) == 0 && fine;
    fine = close(fd) == 0 && fine;
    if (!fine) platform::remove_path(path.c_str());
    return fine;
}

}  // namespace

int import_files(const std::string &from) {
    if (!names_a_database()) return fail(no_database, 2);
#ifdef QXM_POSTGRES
    Text texts[3];
    ImportFile files[3];
    for (int k = 0; k < 3; ++k) {
        std::string path = from + "/" + file_names[k];
        if (load_file(path.c_str(), texts[k]) == Load::Unreadable)
            return fail(from_system(path) + ": " + unreadable_by_reader(), 2);
        files[k] = {from_system(path), texts[k].view()};  // named in the reports
    }
    // The seats, where the folder has them.
    Text seats_text;
    const std::string seats_path = from + "/" + seats_name;
    Load seats_load = load_file(seats_path.c_str(), seats_text);
    if (seats_load == Load::Unreadable)
        return fail(from_system(seats_path) + ": " + unreadable_by_reader(), 2);
    ImportFile seats{from_system(seats_path), seats_text.view()};
    // And the journal, where the folder has one.
    Text journal_text;
    const std::string journal_path = from + "/" + journal_name;
    Load journal_load = load_file(journal_path.c_str(), journal_text);
    if (journal_load == Load::Unreadable)
        return fail(from_system(journal_path) + ": cannot be read (not a regular file this user may read, or over 1 GiB)", 2);
    ImportFile journal{from_system(journal_path), journal_text.view()};
    // The administrator's enrolments, where the folder has them.
    Text enrolled_text;
    const std::string enrolled_path = from + "/overrides.txt";
    if (load_file(enrolled_path.c_str(), enrolled_text) == Load::Unreadable)
        return fail(from_system(enrolled_path) + ": " + unreadable_by_reader(), 2);
    std::vector<std::pair<int, int>> enrolled;
    if (!choise_load_text(enrolled_text.view()))
        return fail(from_system(enrolled_path) + " does not load whole; qxm --check in its folder says where", 1);
    for (const CHOISE *e = H; e; e = e->N) enrolled.emplace_back(e->zhanghao, e->num);
    std::string message;
    int status = pg_import(settings.store, files, seats_load == Load::Missing ? nullptr : &seats,
                           journal_load == Load::Missing ? nullptr : &journal, enrolled, message);

    if (status == 0)
        report("%s\n", message.c_str());
    else
        fail(message, status);
    return status;
#else
    (void)from;
    return fail("this build has no PostgreSQL backend", 2);
#endif
}

int dump_files(const std::string &to) {
    const std::vector<std::string> names = data_file_names();
    {
        service::AsCaller as_root;  // root's dump is root's, where root asked for it
        struct stat st;
        if (!platform::stat_path(to.c_str(), st) && !platform::make_folder(to.c_str(), 0700))
            return fail("cannot make the folder '" + from_system(to) + "': " + std::strerror(errno), 2);
        for (const std::string &name : names)
            if (there(to + "/" + name))
                return fail(from_system(to + "/" + name) + " is there already; --dump writes new files only, and wrote none", 1);
    }
    std::vector<DataFileBytes> files;
    if (!names_a_database()) {
        // The files as they stand at one moment, under the sessions' lock;
        // the dump makes no lock file and writes nothing in the folder.
        locks_only_look();
        std::string unreadable;
        const Loaded l = data_files_snapshot(files, unreadable);
        if (l == Loaded::Busy) return fail("a session kept the data files locked too long; nothing was written", 2);
        if (l != Loaded::Whole)
            return fail(unreadable + ": " + unreadable_by_reader() + "; nothing was written", 2);
    } else {
        bool whole = read() && Read() && READ();
        std::string seats_text;
        bool seats_there = false;
        whole = whole && seats_file(seats_text, seats_there) == Loaded::Whole;
        if (!whole) return fail("the database cannot be read; nothing was written", 2);
        const List lists[] = {List::Courses, List::Accounts, List::Selections};
        const std::string_view texts[] = {class_loaded(), user_loaded(), choise_loaded()};
        for (int k = 0; k < 3; ++k) {
            files.push_back({file_names[k], std::string(texts[k])});
            // A list that came from a file behind a UTF-8 mark goes back so.
            std::string utf8;
            if (encoding_of(lists[k]).marked) {
                if (!to_marked(files[k].bytes, utf8)) return fail(std::string(file_names[k]) + " cannot be written as UTF-8; nothing was written", 2);
                files[k].bytes = std::string(utf8_mark) + utf8;
            }
        }
        if (seats_there) files.push_back({seats_name, seats_text});
        // The administrator's enrolments, where there are any, as the files keep them.
        std::vector<CHOISE> enrolled;
        if (overrides(enrolled) != Loaded::Whole) return fail("the database cannot be read; nothing was written", 2);
        std::string pairs;
        for (const CHOISE &e : enrolled) pairs += std::to_string(e.zhanghao) + "\n" + std::to_string(e.num) + "\n";
        if (!enrolled.empty()) files.push_back({"overrides.txt", pairs});
        std::string journal_text;
        bool journal_there = false;
        if (journal_text_of(journal_text, journal_there) != Loaded::Whole)
            return fail("the journal cannot be read; nothing was written", 2);
        if (journal_there) files.push_back({journal_name, journal_text});
    }
    service::AsCaller as_root;
    for (std::size_t k = 0; k < files.size(); ++k) {
        const std::string path = to + "/" + files[k].name;
        if (!write_new(path, files[k].bytes)) {
            int e = errno;
            for (std::size_t w = 0; w < k; ++w) unlink((to + "/" + files[w].name).c_str());
            return fail("cannot write " + from_system(path) + ": " + std::strerror(e) + "; nothing was written", 2);
        }
    }
    return 0;
}
