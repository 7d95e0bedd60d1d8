// The user store: user.txt, the accounts.
#include "store/files_store.h"

namespace data_files {

namespace {

bool user_parse() {
    temp = nullptr;
    return parse_records(users, head, P, &USER::next, account_layout);
}

// The first account of that number, reading the file no further than it
// and stopping, as the parser does, at a fault. The list holds that account
// alone (or none).
std::optional<Load> user_scan(const std::vector<int> &account, FileStamp &stamp, const FileStamp *unless) {
    std::string found;  // the account's record as the file has it
    bool mark;
    FirstLineEnd end;
    Load l = scan_unmarked(users.file, [&](std::string_view piece, bool last, std::size_t &used) {
        end.see(piece);
        return each_record<USER>(piece, last, used, account_layout, [&](const USER &u, std::string_view record) {
            if (u.zhanghao != account.front()) return true;
            found = record;
            return false;  // read no further
        });
    }, stamp, unless, mark);
    if (mark) return std::nullopt;
    return kept_records(users, l, found, end.crlf);
}

}  // namespace

Store<USER> users{user_file, user_slot, user_parse, user_scan, temp};

Saved add_account(const std::string &account, const std::string &password, const std::string &name) {
    const Journaled journaled{journal::Event::Register, account, "", journal::Outcome::Held};
    return locked_write(users, [&](FileLock &lock) {
        if (find_account(bianhua(account))) return Saved::Refused;
        const std::uint64_t before = lock.changes();
        std::size_t bytes;
        if (!append_record(users, {to_decimal(bianhua(account)), password, name}, nullptr, &bytes)) return Saved::Failed;
        done(lock, true);
        index_append(users, before, lock, bianhua(account), bytes);
        return Saved::Done;
    }, std::nullopt, &journaled);
}

// Each changed field spliced into the file's text, every other byte kept.
Saved set_passwords(const std::vector<PasswordChange> &changes, int &count, const journal::Entry *line) {
    count = 0;
    const Journaled journaled = line ? Journaled{line->event, line->account, line->course, line->outcome} : Journaled{};
    return locked_write(users, [&](FileLock &lock) {
        const std::string_view text = users.text.view();
        std::string out;
        std::size_t at = 0;
        std::vector<int> firsts;  // the numbers whose first record has been passed
        for (const USER *u = head; u; u = u->next) {
            const bool first = std::find(firsts.begin(), firsts.end(), u->zhanghao) == firsts.end();
            if (first) firsts.push_back(u->zhanghao);
            const PasswordChange *c = nullptr;
            for (const PasswordChange &k : changes)
                if (k.account == u->zhanghao && (k.was ? *k.was == u->mima : first)) c = &k;
            if (!c) continue;
            const std::size_t from = (std::size_t)(u->mima.data() - text.data());
            out.append(text.substr(at, from - at)).append(c->now);
            at = from + u->mima.size();
            ++count;
        }
        if (!count) return Saved::Refused;
        // A reset's account is let in at once: its failures go first, so that
        // no reset stands with its lock-out (a count forgotten alone is harmless).
        for (const PasswordChange &c : changes) {
            const Saved s = c.unlock ? clear_every_attempt(c.account) : Saved::Done;
            if (s != Saved::Done) return count = 0, s;
        }
        out.append(text.substr(at));
        const Saved r = done(lock, rewrite(users, {out}));
        index_remove(users.file);  // built afresh by the next look-up
        if (r != Saved::Done) count = 0;
        return r;
    }, std::nullopt, line ? &journaled : nullptr);
}

}  // namespace data_files
