// The course store: class.txt, the catalogue.
#include "store/files_store.h"

#include <deque>
#include <map>
#include <set>

namespace data_files {

namespace {

std::deque<std::string> class_edits;  // texts of records changed since the load (stable)

bool class_parse() {
    class_edits.clear();
    t = nullptr;
    return parse_records(courses, h, p, &CLASS::n, course_layout);
}

// Every course of those numbers, stopping, as the parser does, at a fault.
// A hand-edited catalogue may hold one number twice, and "my courses" lists
// every course of a number selected, so the scan reads on to the end. The
// list holds those courses alone, in file order. The catalogue's bytes are
// kept, so that the next scan (the select screen's number, "my courses"
// again) reads nothing while the file is as it was.
Text class_read;         // the catalogue as the last scan read it
FileStamp class_read_at;  // its stamp then, when that read was whole and unmarked

std::optional<Load> class_scan(const std::vector<int> &nums, FileStamp &stamp, const FileStamp *unless) {
    std::vector<int> wanted = nums;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    // (As for any load: a stamp read too soon after the file's last change
    // never says "unchanged".)
    FileStamp now;
    const bool stamped = file_stamp(courses.file, now);
    if (stamped && unless && !unless->racy && *unless == now) return Load::Unchanged;
    const bool same = stamped && class_read_kept && !class_read_at.racy && now == class_read_at;
    if (!same) {
        class_read_kept = false;
        Load l = load_file(courses.file, class_read, &class_read_at);
        if (l != Load::Whole) return l;
        if (marked(class_read)) return std::nullopt;  // converted by a whole load
        class_read_kept = true;
    }
    stamp = class_read_at;
    std::string found;  // their records as the file has them
    std::size_t used = 0;
    if (!wanted.empty())
        each_record<CLASS>(class_read.view(), true, used, course_layout, [&](const CLASS &c, std::string_view record) {
            if (std::binary_search(wanted.begin(), wanted.end(), c.num)) found.append(record).push_back('\n');
            return true;
        });
    return kept_records(courses, Load::Whole, found, crlf_file(class_read.view()));
}

}  // namespace

bool class_read_kept = false;
Store<CLASS> courses{class_file, class_slot, class_parse, class_scan, t, true};

namespace {

std::string_view keep(const std::string &text) { return class_edits.emplace_back(text); }

std::string class_file_text() {
    const bool crlf = courses.crlf;
    std::string s;
    s.reserve(courses.text.size() + 64);
    for (const CLASS *c = h; c; c = c->n) course_layout.each([&](const auto &f) { line(s, c->*f.member, crlf); });
    return s;
}

}  // namespace

bool course_stands(int v) {
#ifdef _WIN32
    // A read of the catalogue without its lock would make its rewrite's
    // rename fail there (the C runtime opens files without FILE_SHARE_DELETE).
    (void)v;
    return true;
#else
    bool seen = false;
    for (const CLASS *c = h; c && !seen; c = c->n) seen = c->num == v;
    if (courses.holds() == Held::Nothing || !seen) return true;  // no look-up of it to repeat
    FileStamp now;
    if (file_stamp(courses.file, now) && !courses.stamp().racy && now == courses.stamp()) return true;
    // Changed since, or too lately to tell: the records up to any fault, as the look-up read them.
    std::vector<CLASS> catalogue;
    if (load_all(courses.file, catalogue) == Loaded::Unreadable) return false;
    return std::any_of(catalogue.begin(), catalogue.end(), [&](const CLASS &c) { return c.num == v; });
#endif
}

Saved add_course(const NewCourse &c) {
    const Journaled journaled{journal::Event::AddCourse, settings.admin_account, c.num, journal::Outcome::Held};
    return locked_write(courses, [&](FileLock &lock) {
        if (find_course(bianhua(c.num))) return Saved::Refused;
        const std::uint64_t before = lock.changes();
        std::size_t bytes;
        if (!append_record(courses, {c.num, c.name, c.nature, c.total, c.lecture, c.lab, c.credit, c.date}, nullptr, &bytes))
            return Saved::Failed;
        done(lock, true);
        index_append(courses, before, lock, bianhua(c.num), bytes);
        return Saved::Done;
    }, std::nullopt, &journaled);
}

Saved change_course(const std::string &num, const CourseChange &c) {
    const Journaled journaled{journal::Event::ChangeCourse, settings.admin_account, num, journal::Outcome::NotHeld};
    return locked_write(courses, [&](FileLock &lock) {
        if (!find_course(bianhua(num))) return Saved::Refused;
        courses.edited();
        t->name = keep(c.name);
        t->classtime = c.classtime;
        t->practicetime = c.practicetime;
        t->alltime = c.classtime + c.practicetime;
        t->score = c.score;
        t->time = keep(c.time);
        Saved r = done(lock, rewrite(courses, {class_file_text()}));
        index_remove(courses.file);  // built afresh by the next look-up
        return r;
    }, std::nullopt, &journaled);
}

}  // namespace data_files

namespace data_files {

Saved import_courses(const std::vector<ImportedCourse> &list, bool seats_column, Imported &out) {
    const Journaled journaled{journal::Event::ImportCourses, settings.admin_account, "", journal::Outcome::NotSaved};
    return locked_write(courses, [&](FileLock &lock) {
        out = {};
        std::vector<SEATS> old_seats;
        Text seats_text;
        if (seats_column && load_seats(old_seats, &seats_text) != Loaded::Whole) return Saved::Failed;
        auto seats_of = [&](int num) -> std::optional<int> {
            for (const SEATS &s : old_seats)
                if (s.num == num) return s.seats;
            return std::nullopt;
        };
        std::string added;
        bool seats_changed = false, records_changed = false;
        for (const ImportedCourse &i : list) {
            const NewCourse &c = i.course;
            const int num = bianhua(c.num);
            const bool new_seats = seats_column && seats_of(num) != i.seats;
            seats_changed = seats_changed || new_seats;
            if (!find_course(num)) {
                for (const std::string *f : {&c.num, &c.name, &c.nature, &c.total, &c.lecture, &c.lab, &c.credit, &c.date})
                    line(added, *f, courses.crlf);
                out.added.push_back(num);
                continue;
            }
            const int lecture = bianhua(c.lecture), lab = bianhua(c.lab);
            const bool same = t->name == c.name && t->nature == c.nature && t->classtime == lecture &&
                              t->practicetime == lab && t->alltime == lecture + lab && t->score == bianhua(c.credit) &&
                              t->time == c.date;
            if (!same) {
                records_changed = true;
                courses.edited();
                t->name = keep(c.name);
                t->nature = keep(c.nature);
                t->classtime = lecture;
                t->practicetime = lab;
                t->alltime = lecture + lab;
                t->score = bianhua(c.credit);
                t->time = keep(c.date);
            }
            if (!same || new_seats) out.changed.push_back(num);
        }
        // A line for each course added or changed.
        std::vector<journal::Entry> lines;
        for (const std::vector<int> *nums : {&out.added, &out.changed})
            for (int num : *nums) lines.push_back({journaled.event, journaled.account, to_decimal(num)});
        journal_step_expect(lines, seats_changed ? seats_file : courses.file);
        // The seats first: a limit for a course not there yet harms nothing.
        if (seats_changed && !write_seats(old_seats, seats_text, list, courses.crlf)) return Saved::Failed;
        if (!records_changed && added.empty()) return done(lock, true);
        bool ok = !records_changed ? append_to(courses, added) : rewrite(courses, {class_file_text(), added});
        Saved r = done(lock, ok);
        index_remove(courses.file);  // built afresh by the next look-up
        return r;
    }, std::nullopt, &journaled);
}

}  // namespace data_files
