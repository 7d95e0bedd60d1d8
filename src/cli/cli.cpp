// The command line around the screens: help, version, the data folder, a
// check of the store, the class lists exported, and the records moved
// between the data files and a database. Everything here runs before the
// terminal is touched, and nothing here writes a data file in use.
#include "cli/cli.h"

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cli/report.h"
#include "files/platform.h"
#include "files/service.h"
#include "settings/settings.h"
#include "store/fields.h"
#include "store/journal.h"
#include "text/gbk.h"

#ifndef QXM_VERSION
#define QXM_VERSION "unknown"
#endif

namespace {

#ifdef _WIN32
bool absolute(const std::string &p) { return p.size() > 1 && (p[1] == ':' || p[0] == '\\' || p[0] == '/'); }
// The command line as typed, in UTF-8: the narrow argv has been through the
// ANSI code page, which loses any name it cannot hold.
std::vector<std::string> arguments(int argc, char **argv) {
    int n = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) args.push_back(utf8_of(wide[i]));
    LocalFree(wide);
    return args;
}
#else
bool absolute(const std::string &p) { return !p.empty() && p[0] == '/'; }
std::vector<std::string> arguments(int argc, char **argv) { return {argv, argv + argc}; }
#endif

// The registrar's desk, each tool in a file of its own: the numbers it
// takes (course and account numbers, 1 to 9 digits) and what it runs.
struct DeskTool {
    int count;
    const char *what;
    int (*run)(const std::vector<int> &numbers);
};
const std::map<std::string, DeskTool> desk_tools = {
    {"--remove-course", {1, "a course number", [](const std::vector<int> &n) { return remove_course(n[0]); }}},
    {"--enroll", {2, "an account number and a course number", [](const std::vector<int> &n) { return enroll_student(n[0], n[1]); }}},
    {"--unenroll", {2, "an account number and a course number", [](const std::vector<int> &n) { return unenroll_student(n[0], n[1]); }}},
    {"--class", {1, "a course number", [](const std::vector<int> &n) { return class_list(n[0]); }}},
    {"--student", {1, "an account number", [](const std::vector<int> &n) { return student_courses(n[0]); }}},
    {"--watch", {0, "nothing", [](const std::vector<int> &) { return watch(); }}},
};

// The usage, naming the folder and the settings file the program works on.
std::string usage(const BuiltIn &built_in) {
    const std::string folder = *built_in.data_dir ? built_in.data_dir : std::string("the current folder");
    const std::string conf = *built_in.settings ? built_in.settings : "qxm.conf there";
    return "usage: qxm [-C DIR] [--check | --export DIR | --import FROM | --dump TO | --import-courses FILE\n"
           "           | --set-admin | --reset-password ACCOUNT | --hash-passwords | --remove-course N\n"
           "           | --enroll ACCOUNT COURSE | --unenroll ACCOUNT COURSE | --class COURSE | --student ACCOUNT\n"
           "           | --watch | --journal [FILTERS]]\n"
           "  the course selection system on the terminal, on the data files in " + folder + "\n"
           "  with the settings of " + conf + " (or on the database that their store line names)\n"
           "  -C, --data DIR    work on the data files and qxm.conf in DIR\n"
           "      --check       report every problem in the settings and the data files, and write nothing\n"
           "      --export DIR  write the class lists to DIR: courses, selections and students as CSV\n"
           "                    files and as the sheets of DIR/lists.xlsx\n"
           "      --import FROM load FROM's class.txt, user.txt and choise.txt into the empty database\n"
           "      --dump TO     write every data file to TO, one moment's (a backup while sessions run),\n"
           "                    or the database's records as those files\n"
           "      --import-courses FILE\n"
           "                    add and change courses (and their seats) from a spreadsheet: FILE is\n"
           "                    .csv (UTF-8 or GBK) or .xlsx, headed as --export heads courses.csv\n"
           "      --set-admin   ask for the administrator's account and password (twice), and write\n"
           "                    them into the settings\n"
           "      --reset-password ACCOUNT\n"
           "                    give the student's account a new random password, and print it once\n"
           "      --hash-passwords  replace every plain password by its hash (passwords = hashed)\n"
           "      --journal [--account A] [--course C] [--since TIME] [--until TIME]\n"
           "                    the journal's events (journal = on) of that account, that course, from\n"
           "                    TIME and before TIME (local time: 2027-01-10 or 2027-01-10 09:00)\n"
           "  the registrar's desk, while students work:\n"
           "      --remove-course N\n"
           "                    remove course N with its seats, its selections and its enrolments\n"
           "      --enroll ACCOUNT COURSE\n"
           "                    place the student in the course past its seats, the period and the\n"
           "                    credit ceiling, recorded as the administrator's enrolment\n"
           "      --unenroll ACCOUNT COURSE\n"
           "                    take the student out of the course\n"
           "      --class COURSE    the students in the course (account, full name)\n"
           "      --student ACCOUNT the student's courses with their hours and credits, and the totals\n"
           "      --watch       the morning live, full screen until q: the period, the seats taken of each\n"
           "                    course with seats, the selects, drops and refusals a minute, the sessions\n"
           "  -h, --help        this text\n"
           "  -V, --version     the version\n"
           "exit status: 0 fine; 1 a problem reported, a file that does not load whole, an import or\n"
           "  dump refused, a password not set, or a course or account of the desk not there; 2 a file,\n"
           "  folder or database that cannot be read, a change not made, a bad option, or a report that\n"
           "  could not be written\n";
}

int options(const std::vector<std::string> &argv, const BuiltIn &built_in) {
    const int argc = (int)argv.size();
    std::string data, export_dir, import_from, dump_to, courses_from, reset_account;
    bool check = false, set_admin = false, hash = false, reset = false;
    // The registrar's desk: one tool, its name and its numbers.
    std::string desk;
    std::vector<int> numbers;
    bool journal_wanted = false;  // --journal, and its filters
    JournalFilter filter;
    std::string journal_filter;   // the first filter given
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string value;
        bool has_value = false;
        if (a.compare(0, 2, "--") == 0 && a.find('=') != std::string::npos) {
            value = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
            has_value = true;
        }
        auto takes_value = [&](std::string &into) {
            if (has_value) {
                into = value;
            } else if (i + 1 < argc) {
                into = argv[++i];
            } else {
                return false;
            }
            return true;
        };
        if (!has_value && (a == "-h" || a == "--help")) {
            put(stdout, usage(built_in));
            return 0;
        }
        if (!has_value && (a == "-V" || a == "--version")) {
            report("qxm %s\n", QXM_VERSION);
            return 0;
        }
        if (a.size() > 2 && a.compare(0, 2, "-C") == 0 && a[2] != '-') {
            data = a.substr(2);
        } else if (a == "-C" || a == "--data") {
            if (!takes_value(data)) return fail("option '" + a + "' needs a folder; see qxm --help", 2);
        } else if (a == "--export") {
            if (!takes_value(export_dir) || export_dir.empty())
                return fail("option '--export' needs a folder; see qxm --help", 2);
        } else if (a == "--import-courses") {
            if (!takes_value(courses_from) || courses_from.empty())
                return fail("option '--import-courses' needs a file; see qxm --help", 2);
        } else if (a == "--import" || a == "--dump") {
            std::string &into = a == "--import" ? import_from : dump_to;
            if (!takes_value(into) || into.empty())
                return fail("option '" + a + "' needs a folder; see qxm --help", 2);
        } else if (a == "--reset-password") {
            if (!takes_value(reset_account)) return fail("option '--reset-password' needs an account number; see qxm --help", 2);
            reset = true;
        } else if (a == "--hash-passwords" && !has_value) {
            hash = true;
        } else if (auto wants = desk_tools.find(a); wants != desk_tools.end()) {
            if (!desk.empty()) return fail(desk + " and " + a + " go one at a time", 2);
            desk = a;
            for (int k = 0; k < wants->second.count; ++k) {
                std::string v;
                bool given = k == 0 && has_value ? (v = value, true) : !has_value && i + 1 < argc ? (v = argv[++i], true) : false;
                if (!given || !number_field(v)) return fail("option '" + a + "' needs " + wants->second.what + "; see qxm --help", 2);
                numbers.push_back(bianhua(v));
            }
            if (has_value && wants->second.count != 1)
                return fail(wants->second.count ? "option '" + a + "' needs " + wants->second.what + "; see qxm --help"
                                                : "unknown option '" + from_system(argv[i]) + "'; see qxm --help",
                            2);
        } else if (a == "--check" && !has_value) {
            check = true;
        } else if (a == "--set-admin" && !has_value) {
            set_admin = true;
        } else if (a == "--journal" && !has_value) {
            journal_wanted = true;
        } else if (a == "--account" || a == "--course" || a == "--since" || a == "--until") {
            std::string v;
            if (!takes_value(v) || v.empty()) return fail("option '" + a + "' needs a value; see qxm --help", 2);
            if (journal_filter.empty()) journal_filter = a;
            if (a == "--account") filter.account = v;
            if (a == "--course") filter.course = v;
            if ((a == "--since" || a == "--until") && !journal_time(v, a == "--since" ? filter.since : filter.until))
                return fail("option '" + a + "' needs a time such as 2027-01-10 or 2027-01-10 09:00 (local time); see qxm --help", 2);
        } else if (a.compare(0, 1, "-") == 0) {
            return fail("unknown option '" + from_system(argv[i]) + "'; see qxm --help", 2);
        } else {
            return fail("unexpected argument '" + from_system(a) + "'; see qxm --help", 2);
        }
    }
    if (export_dir.empty() && dump_to.empty()) service::forget_caller();  // only their output is written as root
    if (check && !export_dir.empty()) return fail("--check and --export go one at a time", 2);
    if (check + !export_dir.empty() + !import_from.empty() + !dump_to.empty() + !courses_from.empty() + set_admin +
            journal_wanted > 1)
        return fail("--check, --export, --import, --import-courses, --dump, --set-admin and --journal go one at a time", 2);
    if (!journal_filter.empty() && !journal_wanted) return fail("option '" + journal_filter + "' goes with --journal; see qxm --help", 2);
    if (!desk.empty() && check + !export_dir.empty() + !import_from.empty() + !dump_to.empty() + !courses_from.empty() + set_admin + journal_wanted)
        return fail(desk + " goes alone, without --check, --export, --import, --import-courses, --dump, --set-admin or --journal", 2);
    if (!desk.empty() && !service::caller_may_read_everything())
        return fail(desk + " is for root and the service account alone", 2);
    if ((reset || hash) && check + !export_dir.empty() + !import_from.empty() + !dump_to.empty() + !courses_from.empty() + set_admin +
                               !desk.empty() + reset + hash > 1)
        return fail(std::string(reset ? "--reset-password" : "--hash-passwords") + " goes alone, without another option of its kind", 2);
    // A set-user-ID service shows its records only on its screens, but to
    // root and to the service account; its settings are theirs alone too.
    const bool reports = check || !export_dir.empty() || !import_from.empty() || !dump_to.empty() || !courses_from.empty() || journal_wanted;
    if (reports && !service::caller_may_read_everything())
        return fail("--check, --export, --import, --import-courses, --dump and --journal are for root and the service account alone", 2);
    if (set_admin && !service::caller_may_read_everything())
        return fail("--set-admin is for root and the service account alone", 2);
    if ((reset || hash) && !service::caller_may_read_everything())
        return fail("--reset-password and --hash-passwords are for root and the service account alone", 2);
    // The built-in folder has the built-in settings file; any other its own qxm.conf.
    if (data.empty()) data = built_in.data_dir;
    if (data == built_in.data_dir && *built_in.settings) choose_settings_file(built_in.settings);
    // Their folders are named from where the command was given.
    for (std::string *dir : {&export_dir, &import_from, &dump_to, &courses_from}) {
        if (dir->empty() || absolute(*dir) || data.empty()) continue;
        std::string here = platform::current_folder();
        if (!here.empty()) *dir = here + "/" + *dir;
    }
    if (!data.empty()) {
        struct stat st;
        const std::string named = "data folder '" + from_system(data) + "'";
        if (!platform::stat_path(data.c_str(), st)) return fail(named + ": " + std::strerror(errno), 2);
        if (!S_ISDIR(st.st_mode)) return fail(named + " is not a folder", 2);
        if (!platform::may_enter(data.c_str()) || !platform::change_folder(data.c_str()))
            return fail(named + ": " + std::strerror(errno), 2);
    }
    // Looked at once it is the folder worked in, so that no rename of the
    // path can slip another in after the look.
    if (std::string why = service::running() ? service::folder_refusal() : ""; !why.empty())
        return fail((data.empty() ? std::string("the current folder") : "data folder '" + from_system(data) + "'") + " " +
                        why + ": a set-user-ID service works only in a folder of its own",
                    2);
    if (set_admin) return set_administrator(settings_file());
    if (!check && export_dir.empty() && import_from.empty() && dump_to.empty() && courses_from.empty() && desk.empty() && !reset &&
        !hash && !journal_wanted)
        return -1;
    // The store that qxm.conf names; the check reports a qxm.conf it cannot
    // read itself, and then checks the files.
    std::string error;
    if (load_settings(settings_file().c_str(), error)) {
        if (import_from.empty() && !open_store(error)) return fail(error, 2);
    } else if (!check) {
        return fail(error, 2);
    }
    if (!desk.empty()) return desk_tools.at(desk).run(numbers);
    if (check) return check_all();
    if (journal_wanted) return journal_report(filter);
    if (!export_dir.empty()) return export_lists(export_dir);
    if (!import_from.empty()) return import_files(import_from);
    if (!courses_from.empty()) return import_courses(courses_from);
    if (reset) return reset_password_of(reset_account);
    if (hash) return hash_all_passwords();
    return dump_files(dump_to);
}

}  // namespace

// Every report ends the same way: what it wrote must have got out.
int command_line(int argc, char **argv, const BuiltIn &built_in) {
    journal::note_origin();  // while the caller's environment and ids are there
    service::start();
    int status = options(arguments(argc, argv), built_in);
    service::forget_caller();  // root's ids were for a report's output alone
    return status < 0 ? status : finish(status);
}

