// The index file: a header, a directory of buckets, a row for each key, the
// spans of every key's records, and a log of the program's own appends and
// drops since it was built. Every number is little-endian.
//
//   header   128 bytes: "QXMINDEX", version, buckets (a power of two), the
//            data file's stamp and count of changes, its length, the number
//            of keys, spans and log entries, the log's checksum, and a
//            checksum of the header itself
//   dir      buckets + 1 entries {first key row, checksum of the bucket's
//            rows and spans}; the last one closes the table
//   rows     {key, first span, number of spans}, bucket by bucket
//   spans    {offset, size}, key by key, each key's in file order
//   tallies  the selections' alone: a directory of their own buckets, then
//            {course, takers} bucket by bucket, each course that some
//            account holds, its takers counted once each
//   log      {add or cut, key, offset, size, course, change of its takers},
//            in the order done
//
// A look-up reads the header, two directory entries, one bucket's rows and
// spans (and a course's tally), and the log: a few kilobytes whatever the
// file's size.
#include "store/files_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <thread>  // sleep_for (<chrono> itself holds a literal that GBK cannot spell)

#include "files/load.h"
#include "files/write.h"

using namespace platform;

namespace {

constexpr char magic[8] = {'Q', 'X', 'M', 'I', 'N', 'D', 'E', 'X'};
constexpr std::uint32_t index_version = 2;
// A log longer than this has its index removed and built afresh, so that a
// look-up never reads much of it.
constexpr std::uint32_t max_log = 1024;
enum Op : std::uint32_t { op_add = 1, op_cut = 2 };

struct Header {
    char magic[8];
    std::uint32_t version, buckets;
    std::uint64_t stamp[5];
    std::uint64_t changes, covered;
    std::uint32_t keys, spans, log, unused;
    std::uint64_t log_sum;
    std::uint32_t tally_buckets, tallies;  // none: an index without tallies
    std::uint64_t reserved[2];
    std::uint64_t sum;  // of the bytes before it
};
struct Dir {
    std::uint32_t first, sum;
};
struct Row {
    std::int32_t key;
    std::uint32_t first, count;
};
struct LogEntry {
    std::uint32_t op;
    std::int32_t key;
    std::uint32_t at, size;
    std::int32_t course, by;  // the change of that course's takers
};
static_assert(sizeof(Header) == 128 && sizeof(Dir) == 8 && sizeof(Row) == 12 && sizeof(Span) == 8 && sizeof(LogEntry) == 24 &&
              sizeof(Tally) == 8);

constexpr std::uint64_t hash_start = 0xcbf29ce484222325ULL;
std::uint64_t hash(std::uint64_t h, const void *p, std::size_t n) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ULL;
    return h;
}
std::uint32_t fold(std::uint64_t h) { return (std::uint32_t)(h ^ h >> 32); }

std::uint64_t header_sum(const Header &h) { return hash(hash_start, &h, offsetof(Header, sum)); }

std::uint32_t bucket_of(int key, std::uint32_t buckets) {
    std::uint32_t x = (std::uint32_t)key * 2654435761u;
    return (x ^ x >> 15) & (buckets - 1);
}

// Where each part begins.
std::uint64_t rows_at(const Header &h) { return sizeof(Header) + ((std::uint64_t)h.buckets + 1) * sizeof(Dir); }
std::uint64_t spans_at(const Header &h) { return rows_at(h) + (std::uint64_t)h.keys * sizeof(Row); }
std::uint64_t tally_dir_at(const Header &h) { return spans_at(h) + (std::uint64_t)h.spans * sizeof(Span); }
std::uint64_t tallies_at(const Header &h) {
    return tally_dir_at(h) + (h.tally_buckets ? ((std::uint64_t)h.tally_buckets + 1) * sizeof(Dir) : 0);
}
std::uint64_t log_at(const Header &h) { return tallies_at(h) + (std::uint64_t)h.tallies * sizeof(Tally); }
std::uint64_t size_of(const Header &h) { return log_at(h) + (std::uint64_t)h.log * sizeof(LogEntry); }

// Whether the header is whole and agrees with the index's size.
bool header_ok(const Header &h, std::uint64_t file_size) {
    return std::memcmp(h.magic, magic, sizeof magic) == 0 && h.version == index_version && h.sum == header_sum(h) &&
           h.buckets != 0 && (h.buckets & (h.buckets - 1)) == 0 && h.buckets <= (1u << 26) && h.keys <= h.spans &&
           h.spans <= h.covered && h.log <= max_log && (h.tally_buckets & (h.tally_buckets - 1)) == 0 &&
           h.tally_buckets <= (1u << 26) && (h.tally_buckets != 0 || h.tallies == 0) && h.tallies <= h.spans &&
           size_of(h) == file_size;
}

// Whether the header stands for the data file at `now`, the index's own
// stamp being `own`: the same stamp, count and length, and a data file
// last changed before the index was (a change by hand within the same tick
// of the clock could otherwise keep the stamp).
bool stands_for(const Header &h, const FileStamp &own, const Version &now) {
    return std::equal(std::begin(h.stamp), std::end(h.stamp), std::begin(now.stamp.key)) && h.changes == now.changes &&
           h.covered == now.stamp.key[2] && now.stamp.key[3] < own.key[3];
}

using Reader = std::function<bool(std::uint64_t at, void *to, std::size_t n)>;

template <class T>
bool read_rows(const Reader &read, std::uint64_t at, std::uint64_t n, std::vector<T> &out) {
    out.resize((std::size_t)n);
    return n == 0 || read(at, out.data(), (std::size_t)n * sizeof(T));
}

// Bucket `b`'s rows of a table (its directory at `dir_at`, its rows at
// `rows_at`, `limit` rows in all), and the checksum its directory gives them.
template <class T>
bool bucket_rows(const Reader &read, std::uint64_t dir_at, std::uint64_t rows_at, std::uint64_t limit, std::uint32_t b,
                 std::vector<T> &out, std::uint32_t &sum) {
    Dir d[2];
    if (!read(dir_at + (std::uint64_t)b * sizeof(Dir), d, sizeof d)) return false;
    if (d[0].first > d[1].first || d[1].first > limit) return false;
    sum = d[0].sum;
    return read_rows(read, rows_at + (std::uint64_t)d[0].first * sizeof(T), d[1].first - d[0].first, out);
}

// The spans of `key` as the index was built: its bucket's rows and spans,
// checked against the bucket's checksum.
bool built_spans(const Reader &read, const Header &h, int key, std::vector<Span> &out) {
    const std::uint32_t b = bucket_of(key, h.buckets);
    std::vector<Row> rows;
    std::uint32_t sum;
    if (!bucket_rows(read, sizeof(Header), rows_at(h), h.keys, b, rows, sum)) return false;
    // A bucket's spans lie together, its rows' in turn.
    const std::uint64_t first = rows.empty() ? 0 : rows[0].first;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (bucket_of(rows[i].key, h.buckets) != b || rows[i].first != first + count || rows[i].count == 0) return false;
        if (i > 0 && rows[i].key <= rows[i - 1].key) return false;
        count += rows[i].count;
    }
    if (first + count > h.spans) return false;
    std::vector<Span> spans;
    if (!read_rows(read, spans_at(h) + first * sizeof(Span), count, spans)) return false;
    const std::uint64_t rows_hash = hash(hash_start, rows.data(), rows.size() * sizeof(Row));
    if (fold(hash(rows_hash, spans.data(), spans.size() * sizeof(Span))) != sum) return false;
    out.clear();
    for (const Row &r : rows)
        if (r.key == key) out.assign(spans.begin() + (long)(r.first - first), spans.begin() + (long)(r.first - first + r.count));
    return true;
}

// The takers of `course` as the index was built (0 for a course none held):
// its bucket's tallies, checked against the bucket's checksum.
bool built_takers(const Reader &read, const Header &h, int course, std::int64_t &takers) {
    const std::uint32_t b = bucket_of(course, h.tally_buckets);
    std::vector<Tally> tallies;
    std::uint32_t sum;
    if (!bucket_rows(read, tally_dir_at(h), tallies_at(h), h.tallies, b, tallies, sum)) return false;
    if (fold(hash(hash_start, tallies.data(), tallies.size() * sizeof(Tally))) != sum) return false;
    takers = 0;
    for (std::size_t i = 0; i < tallies.size(); ++i) {
        if (bucket_of(tallies[i].course, h.tally_buckets) != b || tallies[i].takers == 0) return false;
        if (i > 0 && tallies[i].course <= tallies[i - 1].course) return false;
        if (tallies[i].course == course) takers = tallies[i].takers;
    }
    return true;
}

// `spans` after the log's changes, in their order; false on an entry that
// makes no sense.
bool replay(const std::vector<LogEntry> &log, int key, std::vector<Span> &spans) {
    for (const LogEntry &e : log) {
        if (e.op == op_add) {
            if (e.key == key) spans.push_back({e.at, e.size});
            continue;
        }
        if (e.op != op_cut || e.size == 0) return false;
        const std::uint64_t from = e.at, to = from + e.size;
        std::vector<Span> kept;
        for (const Span &s : spans) {
            const std::uint64_t end = (std::uint64_t)s.at + s.size;
            if (end <= from)
                kept.push_back(s);
            else if (s.at >= to)
                kept.push_back({s.at - e.size, s.size});
            else if (s.at < from || end > to)
                return false;  // a cut through a record
        }
        spans = std::move(kept);
    }
    return true;
}

std::uint64_t log_sum(std::uint64_t sum, const LogEntry &e) { return hash(sum, &e, sizeof e); }

// The look-up behind a header read and found whole (header_ok).
bool find(const Reader &read, const Header &h, const FileStamp &own, const Version &now, const std::vector<int> &keys,
          std::vector<Keyed> &found, Tally *tally) {
    if (!stands_for(h, own, now) || (tally && h.tally_buckets == 0)) return false;
    std::vector<LogEntry> log;
    if (!read_rows(read, log_at(h), h.log, log)) return false;
    std::uint64_t sum = hash_start;
    for (const LogEntry &e : log) sum = log_sum(sum, e);
    if (sum != h.log_sum) return false;
    std::vector<Keyed> out;
    for (int key : keys) {
        std::vector<Span> spans;
        if (!built_spans(read, h, key, spans) || !replay(log, key, spans)) return false;
        std::uint64_t end = 0;
        for (const Span &s : spans) {
            if (s.size == 0 || s.at < end || (std::uint64_t)s.at + s.size > h.covered) return false;
            end = (std::uint64_t)s.at + s.size;
            out.push_back({key, s});
        }
    }
    if (tally) {
        std::int64_t takers;
        if (!built_takers(read, h, tally->course, takers)) return false;
        for (const LogEntry &e : log)
            if (e.course == tally->course) takers += e.by;
        if (takers < 0 || takers > h.spans + h.log) return false;
        tally->takers = (std::uint32_t)takers;
    }
    found.insert(found.end(), out.begin(), out.end());
    return true;
}

// The index is newer than the data file at its stamp's resolution: until the
// clock moves past the data file's last change, the header is written again.
// The first time at once: a file system that stamps a change of a file just
// looked at finer than its clock's tick (Linux's multigrain times) makes it
// newer now, where two files changed within one tick otherwise share a
// stamp. On a file system with coarse stamps this waits up to one tick.
bool settle(int fd, const Header &h) {
    for (int tries = 0; tries < 100; ++tries) {
        struct stat st;
        if (fstat(fd, &st) != 0) return false;
        if (stamp_of(fd, st).key[3] > h.stamp[3]) return true;
        if (tries > 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
        if (write_at(fd, &h, sizeof h, 0) != (int)sizeof h) return false;
    }
    return false;
}

// The index of `data` opened for reading or changing, with its header;
// -1 when it is not whole.
int open_index(const std::string &path, int flags, Header &h, struct stat &st) {
    int fd = open_regular(path.c_str(), flags | no_follow, st);
    if (fd < 0) return -1;
    random_reads(fd);
    if (read_at(fd, &h, sizeof h, 0) != (int)sizeof h || !header_ok(h, (std::uint64_t)st.st_size)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One more log entry in an index that stands for `before`.
void log_change(const char *data, const Version &before, const Version &after, const LogEntry &e) {
    const std::string path = index_path(data);
    Header h;
    struct stat st;
    int fd = open_index(path, O_RDWR, h, st);
    if (fd < 0) return;
    const bool stood = stands_for(h, stamp_of(fd, st), before);
    if (!stood || h.log >= max_log || after.stamp.key[2] > 0xffffffffu) {
        ::close(fd);
        if (stood) remove_path(path.c_str());  // built afresh by the next look-up
        return;
    }
    // The entry first, then the header that counts it: cut short anywhere,
    // the index is stale (or does not add up) and is built again. Not
    // synced: an index that a crash left ahead of or behind its file (whose
    // append is synced after this) stands for another version of it, and
    // is only built again.
    const std::uint64_t end = size_of(h);
    bool ok = write_at(fd, &e, sizeof e, (long long)end) == (int)sizeof e;
    h.log_sum = log_sum(h.log_sum, e);
    ++h.log;
    std::copy(std::begin(after.stamp.key), std::end(after.stamp.key), std::begin(h.stamp));
    h.changes = after.changes;
    h.covered = after.stamp.key[2];
    h.sum = header_sum(h);
    ok = ok && write_at(fd, &h, sizeof h, 0) == (int)sizeof h && settle(fd, h);
    ::close(fd);
    if (!ok) remove_path(path.c_str());
}

}  // namespace

std::string index_path(const char *data) {
    std::string p = data;
    std::size_t dot = p.rfind('.');
    if (dot != std::string::npos && p.find('/', dot) == std::string::npos && p.find('\\', dot) == std::string::npos)
        p.erase(dot);
    return p + ".idx";
}

bool index_find(const char *data, const Version &now, const std::vector<int> &keys, std::vector<Keyed> &found, Tally *tally) {
    Header h;
    struct stat st;
    int fd = open_index(index_path(data), O_RDONLY, h, st);
    if (fd < 0) return false;
    const FileStamp own = stamp_of(fd, st);
    auto read = [fd](std::uint64_t at, void *to, std::size_t n) { return read_at(fd, to, n, (long long)at) == (int)n; };
    bool ok = find(read, h, own, now, keys, found, tally);
    ::close(fd);
    return ok;
}

bool index_find_in(std::string_view bytes, const FileStamp &own, const Version &now, const std::vector<int> &keys,
                   std::vector<Keyed> &found, Tally *tally) {
    auto read = [bytes](std::uint64_t at, void *to, std::size_t n) {
        if (at > bytes.size() || n > bytes.size() - at) return false;
        std::memcpy(to, bytes.data() + at, n);
        return true;
    };
    Header h;
    return read(0, &h, sizeof h) && header_ok(h, bytes.size()) && find(read, h, own, now, keys, found, tally);
}

std::string index_bytes(const Version &v, std::vector<Keyed> records, const std::vector<Tally> *tallies) {
    std::size_t keys = 0;
    {
        std::vector<int> k;
        k.reserve(records.size());
        for (const Keyed &r : records) k.push_back(r.key);
        std::sort(k.begin(), k.end());
        keys = (std::size_t)(std::unique(k.begin(), k.end()) - k.begin());
    }
    std::uint32_t buckets = 1;
    while (buckets < keys / 4 && buckets < (1u << 26)) buckets <<= 1;
    // Bucket by bucket, key by key, each key's records in file order.
    std::stable_sort(records.begin(), records.end(), [buckets](const Keyed &a, const Keyed &b) {
        const std::uint32_t x = bucket_of(a.key, buckets), y = bucket_of(b.key, buckets);
        return x != y ? x < y : a.key < b.key;
    });
    std::vector<Dir> dir(buckets + 1);
    std::vector<Row> rows;
    std::vector<Span> spans;
    rows.reserve(keys);
    spans.reserve(records.size());
    for (std::size_t i = 0, b = 0; b < buckets; ++b) {
        dir[b].first = (std::uint32_t)rows.size();
        const std::size_t first_row = rows.size(), first_span = spans.size();
        for (; i < records.size() && bucket_of(records[i].key, buckets) == b; ++i) {
            if (rows.size() == first_row || rows.back().key != records[i].key)
                rows.push_back({records[i].key, (std::uint32_t)spans.size(), 0});
            ++rows.back().count;
            spans.push_back(records[i].span);
        }
        std::uint64_t sum = hash(hash_start, rows.data() + first_row, (rows.size() - first_row) * sizeof(Row));
        dir[b].sum = fold(hash(sum, spans.data() + first_span, (spans.size() - first_span) * sizeof(Span)));
    }
    dir[buckets] = {(std::uint32_t)rows.size(), 0};
    // The tallies likewise, bucket by bucket, course by course.
    std::uint32_t tally_buckets = 0;
    std::vector<Dir> tally_dir;
    std::vector<Tally> kept;
    if (tallies) {
        tally_buckets = 1;
        while (tally_buckets < tallies->size() / 4 && tally_buckets < (1u << 26)) tally_buckets <<= 1;
        for (const Tally &t : *tallies)
            if (t.takers) kept.push_back(t);
        std::sort(kept.begin(), kept.end(), [tally_buckets](const Tally &a, const Tally &b) {
            const std::uint32_t x = bucket_of(a.course, tally_buckets), y = bucket_of(b.course, tally_buckets);
            return x != y ? x < y : a.course < b.course;
        });
        tally_dir.resize(tally_buckets + 1);
        for (std::size_t i = 0, b = 0; b < tally_buckets; ++b) {
            const std::size_t first = i;
            while (i < kept.size() && bucket_of(kept[i].course, tally_buckets) == b) ++i;
            tally_dir[b] = {(std::uint32_t)first, fold(hash(hash_start, kept.data() + first, (i - first) * sizeof(Tally)))};
        }
        tally_dir[tally_buckets] = {(std::uint32_t)kept.size(), 0};
    }
    Header h{};
    std::memcpy(h.magic, magic, sizeof magic);
    h.version = index_version;
    h.buckets = buckets;
    std::copy(std::begin(v.stamp.key), std::end(v.stamp.key), std::begin(h.stamp));
    h.changes = v.changes;
    h.covered = v.stamp.key[2];
    h.keys = (std::uint32_t)rows.size();
    h.spans = (std::uint32_t)spans.size();
    h.tally_buckets = tally_buckets;
    h.tallies = (std::uint32_t)kept.size();
    h.log_sum = hash_start;
    h.sum = header_sum(h);
    std::string out;
    auto put = [&out](const void *p, std::size_t n) { out.append(static_cast<const char *>(p), n); };
    put(&h, sizeof h);
    put(dir.data(), dir.size() * sizeof(Dir));
    put(rows.data(), rows.size() * sizeof(Row));
    put(spans.data(), spans.size() * sizeof(Span));
    put(tally_dir.data(), tally_dir.size() * sizeof(Dir));
    put(kept.data(), kept.size() * sizeof(Tally));
    return out;
}

bool index_build(const char *data, const Version &v, std::vector<Keyed> records, const std::vector<Tally> *tallies) {
    if (v.stamp.key[2] > 0xffffffffu || records.size() > 0xffffffffu) return false;
    const std::string bytes = index_bytes(v, std::move(records), tallies);
    Header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    const std::string path = index_path(data);
    if (!replace_file(path.c_str(), bytes)) return false;
    // The data file's permission bits, and a stamp newer than its.
    struct stat st, data_st;
    Header again;
    int fd = open_index(path, O_RDWR, again, st);
    if (fd < 0) return false;
    if (stat_path(data, data_st)) keep_rights(fd, data_st);  // at best; the folder's rights otherwise
    bool ok = settle(fd, h) && sync_file(fd) == 0;
    ::close(fd);
    if (!ok) remove_path(path.c_str());
    return ok;
}

void index_appended(const char *data, const Version &before, const Version &after, int key, Span span, TallyChange change) {
    log_change(data, before, after, {op_add, key, span.at, span.size, change.course, change.by});
}

void index_cut(const char *data, const Version &before, const Version &after, Span span, TallyChange change) {
    log_change(data, before, after, {op_cut, 0, span.at, span.size, change.course, change.by});
}

void index_remove(const char *data) { remove_path(index_path(data).c_str()); }

void index_seal(std::string &bytes) {
    if (bytes.size() < sizeof(Header)) return;
    Header h;
    std::memcpy(&h, bytes.data(), sizeof h);
    h.sum = header_sum(h);
    std::memcpy(bytes.data(), &h, sizeof h);
}

void random_reads(int fd) {
#if defined(POSIX_FADV_RANDOM)
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
#else
    (void)fd;
#endif
}
