// The journal of the files: journal.txt beside the data, appended under a
// lock of its own (sessions of every store write it), never rewritten.
//
// A change's lines must stand exactly when the change does, even for a
// session killed in the middle (kill -9). So the locked step notes its
// lines in the lock file, with the data file's stamp (the file it is and
// its size), before it writes the change; appends them right after the change,
// before counting it (done()); and clears the note at its end. The next
// holder of the store's lock finds a note left by a holder killed in
// between and settles it: the data file changed since the stamp, so the
// change stands and its lines are appended unless they were; else nothing
// was written and the note goes. Readers settle such a note alike, writing
// nothing.
#include <cstring>

#include "store/files_store.h"

namespace data_files {

namespace {

JournalStep *under_way = nullptr;  // the locked step whose lines done() appends

// The stamp that tells whether a change was written: the file it is (a
// rewrite renames a new one over it) and its size (an append grows it).
struct Mark {
    std::uint64_t dev = 0, ino = 0, size = 0;
    bool operator==(const Mark &o) const { return dev == o.dev && ino == o.ino && size == o.size; }
};
Mark mark_of(const char *file) {
    Mark m;
#ifdef _WIN32
    FileStamp st;  // the volume and the file's index, which stat does not give here
    if (file_stamp(file, st)) m.dev = st.key[0], m.ino = st.key[1], m.size = st.key[2];
#else
    struct stat st;
    if (platform::stat_path(file, st)) m.dev = (std::uint64_t)st.st_dev, m.ino = (std::uint64_t)st.st_ino, m.size = (std::uint64_t)st.st_size;
#endif
    return m;
}

// A note: "qxm journal 1", the mark, the data file's name, the lines.
const char note_magic[] = "qxm journal 1";
std::string note_of(const char *file, const Mark &m, const std::string &lines) {
    std::string s(note_magic, sizeof note_magic);
    s.append((const char *)&m, sizeof m);
    s.append(file).push_back('\0');
    return s + lines;
}
bool parse_note(const std::string &note, std::string &file, Mark &m, std::string &lines) {
    if (note.size() < sizeof note_magic + sizeof m || std::memcmp(note.data(), note_magic, sizeof note_magic) != 0) return false;
    std::memcpy(&m, note.data() + sizeof note_magic, sizeof m);
    const std::size_t name_at = sizeof note_magic + sizeof m, end = note.find('\0', name_at);
    if (end == std::string::npos) return false;
    file = note.substr(name_at, end - name_at);
    lines = note.substr(end + 1);
    return !lines.empty() && lines.back() == '\n';
}

// Whether the journal holds `lines` (each begins with its time to the
// microsecond: no other line is the same).
bool journal_holds(const std::string &lines) {
    Text text;
    return load_file(journal_file, text) == Load::Whole && text.view().find(lines) != std::string_view::npos;
}

// The lines of a note that a killed holder of the lock left, and that stand:
// its change was written and the journal does not hold them yet.
std::string lines_due(const std::string &note) {
    std::string file, lines;
    Mark then;
    if (!parse_note(note, file, then, lines) || mark_of(file.c_str()) == then) return {};
    return journal_holds(lines) ? std::string() : lines;
}

}  // namespace

bool journal_append(const std::string &lines) {
    if (lines.empty()) return true;
    // Each append is one write at the end (O_APPEND), so lines stay whole
    // even without the lock (a lock file replaced under a step that holds a
    // store's lock on the old one): the lock keeps the order and the check
    // of the last line's end.
    FileLock lock(journal_slot, FileLock::Exclusive);
    // A new journal begins with the names of its fields, for a spreadsheet.
    return append_only(journal_file, lines, std::string(journal::header) + "\n");
}

void journal_note(const journal::Entry &e) {
    if (settings.journal) journal_append(journal::line_of(e));
}

JournalStep::JournalStep(const char *f, const Journaled *j) : file(f) {
    if (!settings.journal || !j) return;
    journaled = *j;
    on = true;
}

void JournalStep::begin(FileLock &l) {
    if (!on) return;
    lock = &l;
    // A killed holder's lines that stand are appended first, in their place
    // before this step's.
    if (std::string left = lock->noted(); !left.empty()) {
        journal_append(lines_due(left));
        lock->note({});
    }
    lines = journal::line_of({journaled.event, journaled.account, journaled.course, journal::Outcome::Done});
    note();
    under_way = this;
}

void JournalStep::note() {
    noted = lock->note(note_of(file, mark_of(file), lines));
}

void JournalStep::expect(const std::vector<journal::Entry> &entries, const char *first_written) {
    if (!on || !lock || entries.empty()) return;
    lines.clear();
    const long long now = journal::now_micros();
    for (const journal::Entry &e : entries) lines += journal::line_at(e, now);
    file = first_written;
    note();
}

void journal_step_expect(const std::vector<journal::Entry> &entries, const char *first_written) {
    if (under_way) under_way->expect(entries, first_written);
}

void JournalStep::done() {
    if (!on || written || !lock) return;
    changed = true;
    written = journal_append(lines);
}

Saved JournalStep::end(Saved r) {
    if (!on) return r;
    if (under_way == this) under_way = nullptr;
    if (changed && !written)  // the noted lines once more; failing again (a full disk), the note stays for the next step
        written = journal_append(lines);
    else if (!written)
        journal_append(journal::line_of(
            {journaled.event, journaled.account, journaled.course, journal::outcome_of(r, journaled.refused)}));
    if (noted && (written || !changed)) lock->note({});
    noted = false;
    on = false;
    return r;
}

JournalStep::~JournalStep() { end(Saved::Failed); }

void journal_step_done() {
    if (under_way) under_way->done();
}

std::string with_lines_due(std::string text) {
    std::string due;
    for (int slot : {class_slot, user_slot, choise_slot}) {
        FileLock lock(slot, FileLock::Shared);
        if (lock.held()) due += lines_due(lock.noted());
    }
    if (due.empty()) return text;
    if (text.empty()) return std::string(journal::header) + "\n" + due;
    if (text.back() != '\n') text += '\n';  // a torn last line is ended, as the next append ends it
    return text + due;
}

}  // namespace data_files
