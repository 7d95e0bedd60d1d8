// The skeleton's pieces that are not templates (files_store.h).
#include "store/files_store.h"

#include <charconv>

namespace data_files {

bool crlf_file(std::string_view text) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return platform_crlf;
    return nl > 0 && text[nl - 1] == '\r';
}

Text piece_buffer;

Saved done(FileLock &lock, bool ok) {
    if (!ok) return Saved::Failed;
    lock.changed();
    return Saved::Done;
}


std::string_view line_end(bool crlf) { return crlf ? "\r\n" : "\n"; }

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
