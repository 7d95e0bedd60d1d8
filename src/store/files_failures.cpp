// The sign-in limit's count: failures.txt beside the data files, four lines
// a record (the account, or -1 for the administrator; the client's address,
// or "-" for a terminal of this machine; its failures; when the first of them
// was, in seconds since 1970, UTC), under a byte of qxm.lock of its own. It
// is small (a record for each account and address that failed in the
// window, the older ones dropped at each write) and read and written whole.
#include <cerrno>
#include <ctime>

#include "store/files_store.h"

namespace data_files {

namespace {

struct Failures {
    int key = 0;
    std::string address;
    long long count = 0, since = 0;
};

// The records still in the window; a fault ends the list there (a record
// lost is a count begun again, never a sign-in refused for good).
std::vector<Failures> live_failures(const Text &text, long long now, long long window_s) {
    std::vector<Failures> out;
    Words w{text};
    while (w.more()) {
        Failures f;
        std::string_view address, count, since;
        if (!w.number(f.key) || !w.word(address) || !w.word(count) || !w.word(since)) break;
        f.address = address == "-" ? "" : std::string(address);
        f.count = std::atoll(std::string(count).c_str());
        f.since = std::atoll(std::string(since).c_str());
        if (f.since > now - window_s && f.since <= now) out.push_back(std::move(f));
    }
    return out;
}

// Every sign-in writes the file twice (its attempt, then its success), so
// it is rewritten in place and not synced, unlike the records: 4,000 at once
// are then not 8,000 syncs in one queue. A crash may forget a count, and a
// session killed in the write (kill -9; other signals wait) leaves the file
// emptied or cut, which forgets counts too; never a refusal for good. Made
// the first time as any data file is.
bool write_failures(const std::vector<Failures> &list) {
    std::string out;
    for (const Failures &f : list) {
        line(out, f.key, platform_crlf);
        line(out, f.address.empty() ? std::string_view("-") : std::string_view(f.address), platform_crlf);
        line(out, std::to_string(f.count), platform_crlf);
        line(out, std::to_string(f.since), platform_crlf);
    }
    struct stat st;
    const int fd = platform::open_regular(failures_file, O_WRONLY | platform::binary | platform::no_follow, st);
    if (fd < 0) return errno == ENOENT && replace_file(failures_file, out);
    const bool ok = ftruncate(fd, 0) == 0 && (out.empty() || platform::write_at(fd, out.data(), out.size(), 0) == (int)out.size());
    ::close(fd);
    return ok;
}

// `change` on the live records under the exclusive lock; they are written
// back unless it says there is nothing to (`write`).
template <class Change>
Saved with_failures(long long window_s, Change change) {
    FileLock lock(failures_slot, FileLock::Exclusive);
    if (!lock.held()) return lock.timed_out() ? Saved::Busy : Saved::Failed;
    Text text;
    if (load_file(failures_file, text) == Load::Unreadable) return Saved::Failed;
    const long long now = (long long)std::time(nullptr);
    std::vector<Failures> list = live_failures(text, now, window_s);
    bool write = true;
    const Saved r = change(list, now, write);
    if (r != Saved::Done || !write) return r;
    if (!write_failures(list)) return Saved::Failed;
    lock.changed();  // not done(): within a reset's step, its journal line waits for the reset's own write
    return Saved::Done;
}

// The records of `key` that `pick` picks forgotten.
template <class Pick>
Saved forget_attempts(int key, Pick pick) {
    return with_failures(settings.sign_in_window * 60LL, [&](std::vector<Failures> &list, long long, bool &write) {
        write = std::erase_if(list, [&](const Failures &f) { return f.key == key && pick(f); }) > 0;
        return Saved::Done;
    });
}

}  // namespace

Saved count_attempt(int key, const std::string &address, int limit, long long window_s) {
    return with_failures(window_s, [&](std::vector<Failures> &list, long long now, bool &) {
        long long mine = 0, all = 0;
        Failures *here = nullptr;
        for (Failures &f : list) {
            if (f.key != key) continue;
            all += f.count;
            if (f.address == address) mine = f.count, here = &f;
        }
        if (mine >= limit || all >= (long long)limit * all_addresses) return Saved::Refused;
        if (here)
            ++here->count;
        else
            list.push_back({key, address, 1, now});
        return Saved::Done;
    });
}

Saved clear_attempts(int key, const std::string &address) {
    return forget_attempts(key, [&](const Failures &f) { return f.address == address; });
}

Saved clear_every_attempt(int key) {
    return forget_attempts(key, [](const Failures &) { return true; });
}

}  // namespace data_files
