// The skeleton's pieces that are not templates (files_store.h).
#include "store/files_store.h"

#include <charconv>

namespace data_files {

bool crlf_file(std::string_view text) {
    FirstLineEnd end;
    end.see(text);
    return end.crlf;
}

void FirstLineEnd::see(std::string_view piece) {
    if (seen || piece.empty()) return;
    std::size_t nl = piece.find('\n');
    if (nl == std::string_view::npos) {
        cr_last = piece.back() == '\r';
        return;
    }
    seen = true;
    crlf = nl > 0 ? piece[nl - 1] == '\r' : cr_last;
}

bool crlf_of(int fd) {
    FirstLineEnd end;
    char buf[512];
    for (long long at = 0; !end.seen; at += sizeof buf) {
        const int n = platform::read_at(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        end.see({buf, (std::size_t)n});
    }
    return end.crlf;
}

Text piece_buffer;

Saved done(FileLock &lock, bool ok) {
    if (!ok) return Saved::Failed;
    journal_step_done();  // the change's line before its count (files_journal.cpp)
    lock.changed();
    return Saved::Done;
}


std::string_view line_end(bool crlf) { return crlf ? "\r\n" : "\n"; }

bool as_gbk(Text &text) {
    if (utf16_marked(text)) return false;
    if (!marked(text)) return true;
    std::string gbk;
    if (from_marked(text, gbk).why != Refusal::None) return false;
    return text.assign(gbk);
}

Loaded load_small(const char *file, Small &s) {
    if (load_file(file, s.text) == Load::Unreadable) return Loaded::Unreadable;
    s.marked = marked(s.text);
    if (!as_gbk(s.text)) return Loaded::Unreadable;
    if (!s.text.empty()) s.crlf = crlf_file(s.text.view());
    return Loaded::Whole;
}

bool replace_small(const char *file, const Small &s, std::string_view gbk) {
    if (gbk == s.text.view()) return true;
    if (!s.marked) return replace_file(file, gbk);
    std::string utf8;
    return to_marked(std::string(gbk), utf8) && replace_file(file, {utf8_mark, utf8});
}

char *line(char *out, int v, bool crlf) {
    out = std::to_chars(out, out + 11, v).ptr;
    if (crlf) *out++ = '\r';
    *out++ = '\n';
    return out;
}
void line(std::string &s, int v, bool crlf) {
    char buf[13];
    s.append(buf, line(buf, v, crlf));
}
void line(std::string &s, std::string_view v, bool crlf) { s.append(v).append(line_end(crlf)); }


Load scan_unmarked(const char *file, const Piece &piece, FileStamp &stamp, const FileStamp *unless, bool &mark) {
    bool first = true;
    mark = false;
    return scan_file(file, piece_buffer, [&](std::string_view s, bool last, std::size_t &used) {
        if (first && (first = false, mark = marked(s) || utf16_marked(s))) return false;
        return piece(s, last, used);
    }, &stamp, unless);
}

}  // namespace data_files
