// The file backend: the three data files of the current folder, a store
// each (files_store.h), behind the store interface.
#include "store/files_backend.h"

#include <algorithm>

#include "store/files_store.h"

namespace data_files {
namespace {

template <class R>
Loaded load_for(Store<R> &s, const int *only) {
    return only ? load(s, std::vector<int>{*only}) : load(s);
}

class Files final : public Backend {
public:
    // A keyed load that found the index unusable builds it once the load is done.
    Loaded courses(const std::vector<int> *only) override {
        Loaded l = only ? load(data_files::courses, *only) : load(data_files::courses);
        refresh_index(data_files::courses);
        return l;
    }
    Loaded accounts(const int *only) override {
        Loaded l = load_for(users, only);
        refresh_index(users);
        return l;
    }
    Loaded selections(const int *only) override {
        Loaded l = load_for(data_files::selections, only);
        refresh_index(data_files::selections);
        return l;
    }
    bool catalogue_empty() override {
        struct stat st;
        if (stat(data_files::courses.file, &st) != 0 || st.st_size == 0) return true;
        // Notepad's empty "UTF-8" file: the mark alone.
        Text mark_alone;
        return st.st_size == (off_t)utf8_mark.size() && load_file(data_files::courses.file, mark_alone) == Load::Whole &&
               mark_alone.view() == utf8_mark;
    }
    Saved add_course(const NewCourse &c) override { return data_files::add_course(c); }
    Saved change_course(const std::string &num, const CourseChange &c) override { return data_files::change_course(num, c); }
    Saved add_account(const std::string &account, const std::string &password, const std::string &name) override {
        return data_files::add_account(account, password, name);
    }
    Saved count_attempt(int key, const std::string &address, int limit, long long window_s) override {
        return data_files::count_attempt(key, address, limit, window_s);
    }
    Saved clear_attempts(int key, const std::string &address) override { return data_files::clear_attempts(key, address); }
    Saved set_passwords(const std::vector<PasswordChange> &changes, int &count, const journal::Entry *line) override {
        return data_files::set_passwords(changes, count, line);
    }
    Saved add_selection(int account, const std::string &course) override { return data_files::add_selection(account, course); }
    Saved remove_selection(int account, const std::string &course) override { return data_files::remove_selection(account, course); }
    Loaded seats(std::vector<SEATS> &out) override { return data_files::seats(out); }
    Loaded seats_file(std::string &text, bool &there) override {
        Text bytes;
        Load l = load_file(data_files::seats_file, bytes);
        there = l != Load::Missing;
        text.assign(bytes.view());
        return l == Load::Unreadable ? Loaded::Unreadable : Loaded::Whole;
    }
    Saved import_courses(const std::vector<ImportedCourse> &list, bool seats_column, Imported &out) override {
        return data_files::import_courses(list, seats_column, out);
    }
    Saved remove_course(int num, Removed &out) override { return data_files::remove_course(num, out); }
    Saved enroll(int account, int course, Missing &missing) override { return data_files::enroll(account, course, missing); }
    Saved unenroll(int account, int course) override { return data_files::unenroll(account, course); }
    Loaded overrides(std::vector<CHOISE> &out) override { return data_files::overrides(out); }
    int sessions() override { return sessions_open(); }
    std::string_view text(List which) override {
        return which == List::Courses ? data_files::courses.text.view() : which == List::Accounts ? users.text.view() : data_files::selections.text.view();
    }
    FileEncoding encoding(List which) override {
        auto of = [](const auto &s) { return FileEncoding{s.marked, s.refusal}; };
        return which == List::Courses ? of(data_files::courses) : which == List::Accounts ? of(users) : of(data_files::selections);
    }
    void journal(const journal::Entry &e) override { journal_note(e); }
    // journal.txt, and the lines of a step killed before it appended them.
    Loaded journal_text(std::string &text, bool &there) override {
        Text bytes;
        Load l;
        {
            FileLock lock(journal_slot, FileLock::Shared);
            l = load_file(journal_file, bytes);
        }
        if (l == Load::Unreadable) return Loaded::Unreadable;
        text = with_lines_due(std::string(bytes.view()));
        there = l != Load::Missing || !text.empty();
        return Loaded::Whole;
    }
    void forget() override {
        class_read_kept = false;
        data_files::courses.forget();
        users.forget();
        data_files::selections.forget();
    }
};

template <class R>
bool load_text(Store<R> &s, std::string_view text) {
    s.text.assign(text);
    s.read_as({}, 0, every_record);
    const bool readable = unmark(s, Load::Whole) == Load::Whole;
    const bool whole = parse_text(s);
    if (!readable) s.failed(Loaded::Unreadable);
    return whole && readable;
}

}  // namespace
}  // namespace data_files

std::unique_ptr<Backend> file_backend() { return std::make_unique<data_files::Files>(); }

bool class_load_text(std::string_view text) { return data_files::load_text(data_files::courses, text); }
bool user_load_text(std::string_view text) { return data_files::load_text(data_files::users, text); }
bool choise_load_text(std::string_view text) { return data_files::load_text(data_files::selections, text); }

std::vector<std::string> data_file_names() {
    std::vector<std::string> names;
    for (const data_files::DataFile &f : data_files::data_file_list) names.push_back(f.name);
    return names;
}

Loaded data_files_snapshot(std::vector<DataFileBytes> &out, std::string &unreadable) {
    using namespace data_files;
    // The files' slots in rising order, as a session that nests locks takes
    // them. A slot refused because qxm.lock was replaced between two is
    // tried again.
    std::vector<int> slots;
    for (const DataFile &f : data_file_list) slots.push_back(f.slot);
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    for (int tries = 0; tries < 5; ++tries) {
        out.clear();
        std::vector<std::unique_ptr<FileLock>> locks;
        bool held = true;
        for (std::size_t k = 0; held && k < slots.size(); ++k) {
            locks.push_back(std::make_unique<FileLock>(slots[k], FileLock::Shared));
            if (locks.back()->timed_out()) return Loaded::Busy;
            held = locks.back()->held() || locks.back()->unavailable();
        }
        if (!held) continue;
        for (const DataFile &f : data_file_list) {
            Text text;
            const Load l = load_file(f.name, text);
            // The journal with the lines that a killed session's change left due.
            std::string bytes(text.view());
            if (f.name == journal_file) bytes = with_lines_due(bytes);
            if (l == Load::Missing && bytes.empty()) continue;
            if (l == Load::Unreadable) {
                unreadable = f.name;
                out.clear();
                return Loaded::Unreadable;
            }
            out.push_back({f.name, bytes});
        }
        return Loaded::Whole;
    }
    return Loaded::Busy;
}
