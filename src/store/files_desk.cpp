// The registrar's changes that reach across the stores: a course removed
// with its seats, its selections and its enrolments, and the
// administrator's enrolments past the rules, kept in overrides.txt beside
// choise.txt (two lines a record, as there) under the selections' lock.
// Above the stores of courses, seats and selections, which know nothing of
// it but that a drop takes the pair's enrolment along (files_selections.cpp).
#include "store/files_store.h"

namespace data_files {

namespace {
Saved remove_under_locks(int num, Removed &out, FileLock &catalogue, FileLock &chosen);
}  // namespace

// Both exclusive locks, the catalogue's first (as every step that takes
// both); each file rewritten without the course's records, the
// selections first and the catalogue last: a session killed between two
// rewrites (kill -9; other signals wait for the step) leaves the course
// in the catalogue, so the same command finishes the removal.
// With the journal on, its line is noted against the catalogue, written last.
Saved remove_course(int num, Removed &out) {
    out = {};
    const Journaled journaled{journal::Event::RemoveCourse, settings.admin_account, to_decimal(num), journal::Outcome::NotHeld};
    JournalStep step(class_file, &journaled);
    FileLock catalogue(class_slot, FileLock::Exclusive);
    if (!catalogue.held()) return step.end(catalogue.timed_out() ? Saved::Busy : Saved::Failed);
    step.begin(catalogue);
    FileLock chosen(choise_slot, FileLock::Exclusive);
    if (!chosen.held()) return step.end(chosen.timed_out() ? Saved::Busy : Saved::Failed);
    return step.end(remove_under_locks(num, out, catalogue, chosen));
}

namespace {

Saved remove_under_locks(int num, Removed &out, FileLock &catalogue, FileLock &chosen) {
    if (load(courses) != Loaded::Whole || load(selections) != Loaded::Whole) return Saved::Failed;
    if (!find_course(num)) return Saved::Refused;
    out.name = std::string(t->name);
    Small seats_text, enrolled;
    if (load_small(seats_file, seats_text) != Loaded::Whole || load_small(overrides_file, enrolled) != Loaded::Whole)
        return Saved::Failed;
    auto of_course = [&](const auto &r) { return r.num == num; };
    std::optional<std::string> chosen_left = without<CHOISE>(selections.text.view(), [&](const CHOISE &c) {
        out.selections += c.num == num;
        return c.num == num;
    });
    std::optional<std::string> courses_left = without<CLASS>(courses.text.view(), of_course);
    std::optional<std::string> seats_left = without<SEATS>(seats_text.text.view(), of_course);
    std::optional<std::string> enrolled_left = without<CHOISE>(enrolled.text.view(), of_course);
    if (!chosen_left || !courses_left || !seats_left || !enrolled_left) return Saved::Failed;
    selections.edited();
    courses.edited();
    class_read_kept = false;
    if (out.selections) {
        if (!rewrite(selections, {*chosen_left})) return Saved::Failed;
        chosen.changed();  // counted at once; the journal's line goes with the catalogue's count
        index_remove(selections.file);
    }
    if (!replace_small(overrides_file, enrolled, *enrolled_left) || !replace_small(seats_file, seats_text, *seats_left))
        return Saved::Failed;
    Saved r = done(catalogue, rewrite(courses, {*courses_left}));
    index_remove(courses.file);
    return r;
}

}  // namespace

Saved enroll(int x, int v, Missing &missing) {
    missing = Missing::Nothing;
    const Journaled journaled{journal::Event::Enroll, to_decimal(x), to_decimal(v), journal::Outcome::Held};
    auto refused = [&](Missing what) {
        missing = what;
        journal_note({journaled.event, journaled.account, journaled.course, journal::Outcome::NotHeld});
        return Saved::Refused;
    };
    // Accounts are only ever added: one there now stays. The course is
    // looked for again in the step (a removal may come between).
    Loaded a = load(users, std::vector<int>{x});
    if (a == Loaded::Busy || a == Loaded::Unreadable) {
        journal_note({journaled.event, journaled.account, journaled.course, journal::Outcome::NotSaved});
        return a == Loaded::Busy ? Saved::Busy : Saved::Failed;
    }
    if (!find_account(x)) return refused(Missing::Account);
    std::vector<CLASS> listed;
    if (load_all(class_file, listed) == Loaded::Whole &&
        std::none_of(listed.begin(), listed.end(), [&](const CLASS &c) { return c.num == v; }))
        return refused(Missing::Course);
    return locked_write(selections, [&](FileLock &lock) {
        // The catalogue is only ever replaced whole, and a removal holds
        // this lock too: read as one version, it says whether v stands.
        std::vector<CLASS> catalogue;
        if (load_all(class_file, catalogue) != Loaded::Whole) return Saved::Failed;
        if (std::none_of(catalogue.begin(), catalogue.end(), [&](const CLASS &c) { return c.num == v; })) {
            missing = Missing::Course;
            return Saved::Refused;
        }
        if (find_selection(x, v)) return Saved::Refused;
        // The enrolment's record first: a session killed before the
        // selection is appended leaves a record that names no selection,
        // which counts for nothing.
        Small enrolled;
        std::vector<CHOISE> before;
        if (load_small(overrides_file, enrolled) != Loaded::Whole || !parse_all(enrolled.text, before)) return Saved::Failed;
        const bool recorded = std::any_of(before.begin(), before.end(), [&](const CHOISE &c) { return c.zhanghao == x && c.num == v; });
        std::string record;
        line(record, x, enrolled.crlf);
        line(record, v, enrolled.crlf);
        if (!recorded && !append_file(overrides_file, record, line_end(enrolled.crlf))) return Saved::Failed;
        const std::uint64_t changes = lock.changes();
        std::size_t bytes;
        if (!append_record(selections, {to_decimal(x), to_decimal(v)}, nullptr, &bytes)) return Saved::Failed;
        done(lock, true);
        index_append(selections, changes, lock, x, bytes, {v, 1});  // x held it not: one taker more
        selections.edited();
        return Saved::Done;
    }, std::nullopt, &journaled);
}

Saved unenroll(int x, int v) {
    const Journaled journaled{journal::Event::Unenroll, to_decimal(x), to_decimal(v), journal::Outcome::NotHeld};
    return locked_write(selections, [&](FileLock &lock) {
        if (!find_selection(x, v)) return Saved::Refused;
        std::optional<std::string> left = without<CHOISE>(selections.text.view(), FirstOf{x, v});
        Small enrolled;
        if (!left || load_small(overrides_file, enrolled) != Loaded::Whole) return Saved::Failed;
        std::optional<std::string> enrolled_left = without<CHOISE>(enrolled.text.view(), FirstOf{x, v});
        if (!enrolled_left) return Saved::Failed;
        selections.edited();
        if (!rewrite(selections, {*left})) return Saved::Failed;
        // The selection first: killed before this, the record names no selection.
        const bool unmarked = replace_small(overrides_file, enrolled, *enrolled_left);
        done(lock, true);
        index_remove(selections.file);
        return unmarked ? Saved::Done : Saved::Failed;
    }, std::nullopt, &journaled);
}

Loaded overrides(std::vector<CHOISE> &out) {
    out.clear();
    FileLock lock(choise_slot, FileLock::Shared);
    if (!lock.held() && !lock.unavailable()) return Loaded::Busy;
    return load_all(overrides_file, out);
}

}  // namespace data_files
