// POSIX terminal backend: termios for raw keys, VT/ANSI sequences for colour,
// cursor and clearing, iconv between GBK and the locale's encoding.
#include "terminal/terminal.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "terminal/key_decoder.h"
#include "text/gbk.h"

namespace terminal {
namespace {

Encoding encoding = Encoding::Utf8;
iconv_t to_term = (iconv_t)-1;    // GBK -> terminal
iconv_t from_term = (iconv_t)-1;  // terminal -> GBK

std::string out;  // gathered output, in the terminal's encoding
Written total;

bool raw = false;
termios saved{}, raw_mode{};

// Where the cursor is, in rows counted from the last clear; `top` is the row
// shown on the terminal's first line (more than 0 once output has scrolled).
int cur_x = 0, cur_y = 0, top = 0;
int width = 82, height = 0;  // height 0: not a terminal, no scrolling known
volatile sig_atomic_t resized = 1;

// What has been sent since the last clear, to draw the screen again when
// the program comes back from a stop; given up for a screen that grows
// past the limit (a menu redrawn after a million wrong keys).
std::string shown;
std::size_t shown_mark = 0;  // where in `out` the current screen's bytes begin
bool shown_whole = true;
const std::size_t shown_limit = 8 << 20;

// A stop or a continue sets `continued` and puts a byte in the wake pipe:
// the wait for a key polls the pipe too, so a signal that comes after the
// flag was last looked at (while a redraw is being written, say) still
// ends the wait at once instead of at the next key.
volatile sig_atomic_t continued = 0;
int wake_pipe[2] = {-1, -1};

void wake() {
    int saved_errno = errno;
    if (wake_pipe[1] >= 0 && ::write(wake_pipe[1], "", 1) < 0) {
    }  // full: a wake-up is already waiting
    errno = saved_errno;
}

void drain_wakes() {
    char buf[64];
    while (wake_pipe[0] >= 0 && ::read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

const char restore_seq[] = "\x1b[0m\x1b[?25h";

void restore_now() {
    if (::write(STDOUT_FILENO, restore_seq, sizeof restore_seq - 1) < 0) {
    }
    if (raw) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
}

void at_exit() {
    flush();
    restore_now();
}

void on_signal(int sig) {
    restore_now();
    signal(sig, SIG_DFL);
    raise(sig);
}

void catch_signal(int sig, void (*handler)(int)) {
    struct sigaction a{};
    a.sa_handler = handler;
    sigemptyset(&a.sa_mask);
    a.sa_flags = 0;  // no SA_RESTART: a read that waits for a key sees the signal
    sigaction(sig, &a, nullptr);
}

// Ctrl-Z: the shell gets its terminal back as it was, then the program
// stops; when it goes on, the main flow puts raw mode back and redraws.
void on_stop(int) {
    restore_now();
    signal(SIGTSTP, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);
    catch_signal(SIGTSTP, on_stop);
    continued = 1;
    wake();
}

void on_continue(int) {
    continued = 1;
    wake();
}

// Writes to the terminal; a terminal that takes no more output (closed,
// full) ends the program with a message and status 1.
void write_out(const char *data, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        ssize_t r = ::write(STDOUT_FILENO, data + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) {
            pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
            poll(&pfd, 1, -1);
            continue;
        }
        if (r <= 0) {
            int error = r < 0 ? errno : EIO;
            if (raw) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
            std::string message = std::string("qxm: cannot write to the terminal: ") + std::strerror(error) + "\n";
            if (::write(STDERR_FILENO, message.data(), message.size()) < 0) {
            }
            _exit(1);
        }
        done += (std::size_t)r;
        total.bytes += (std::size_t)r;
        ++total.calls;
    }
}

// Back from a stop: raw mode, and the screen as it was.
void resume() {
    continued = 0;  // first, so that a signal during the redraw asks for another
    drain_wakes();
    if (raw) tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw_mode);
    if (!shown_whole) return;
    std::string again = "\x1b[H\x1b[2J" + shown;
    write_out(again.data(), again.size());
}

void on_winch(int) { resized = 1; }

void query_size() {
    resized = 0;
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        width = ws.ws_col;
        height = ws.ws_row;
    }
}

void pick_encoding() {
    std::string name = locale_encoding();
    if (name == "GBK") {
        encoding = Encoding::Gbk;
        return;
    }
    encoding = name == "UTF-8" ? Encoding::Utf8 : Encoding::Other;
    to_term = iconv_open(name.c_str(), "GBK");
    from_term = iconv_open("GBK", name.c_str());
    if (to_term == (iconv_t)-1 || from_term == (iconv_t)-1) {
        encoding = Encoding::Utf8;
        to_term = iconv_open("UTF-8", "GBK");
        from_term = iconv_open("GBK", "UTF-8");
    }
}


// One GBK character converted by iconv: false when the terminal cannot show it.
bool convert_char(const char *c, std::size_t n, std::string &to) {
    char buf[16];
    char *in = const_cast<char *>(c), *o = buf;
    std::size_t inleft = n, outleft = sizeof buf;
    iconv(to_term, nullptr, nullptr, nullptr, nullptr);
    if (iconv(to_term, &in, &inleft, &o, &outleft) == (std::size_t)-1 || inleft) return false;
    to.assign(buf, o - buf);
    return true;
}

// GBK to UTF-8, a lead byte's row of characters at a time, converted on the
// row's first use: a long table costs a lookup per character, not a call.
struct Utf8Char {
    unsigned char len;  // 0: no UTF-8 for it
    char bytes[3];
};
std::unique_ptr<Utf8Char[]> utf8_rows[0xFE - 0x81 + 1];

const Utf8Char &utf8_of(unsigned char lead, unsigned char trail) {
    auto &row = utf8_rows[lead - 0x81];
    if (!row) {
        row.reset(new Utf8Char[256]());
        // The row's characters in one call, each followed by a newline that
        // marks where its UTF-8 ends; one that iconv refuses is stepped over
        // and stays without UTF-8.
        char gbk[191 * 3], utf8[191 * 5];
        unsigned char trails[191];
        std::size_t n = 0, chars = 0;
        for (int t = 0x40; t <= 0xFE; ++t) {
            if (t == 0x7F) continue;
            trails[chars++] = (unsigned char)t;
            gbk[n++] = (char)lead;
            gbk[n++] = (char)t;
            gbk[n++] = '\n';
        }
        char *in = gbk, *o = utf8;
        std::size_t inleft = n, outleft = sizeof utf8;
        iconv(to_term, nullptr, nullptr, nullptr, nullptr);
        while (inleft && iconv(to_term, &in, &inleft, &o, &outleft) == (std::size_t)-1) {
            std::size_t skip = std::min<std::size_t>(3 - (std::size_t)(in - gbk) % 3, inleft);  // to the next character
            in += skip;
            inleft -= skip;
            *o++ = '\0';  // refused: no UTF-8
            *o++ = '\n';
            outleft -= 2;
        }
        const char *u = utf8;
        for (std::size_t i = 0; i < chars && u < o; ++i) {
            const char *e = (const char *)std::memchr(u, '\n', (std::size_t)(o - u));
            if (!e) break;
            std::size_t len = (std::size_t)(e - u);
            if (len >= 1 && len <= 3 && u[0] != '\0') {
                row[trails[i]].len = (unsigned char)len;
                std::memcpy(row[trails[i]].bytes, u, len);
            }
            u = e + 1;
        }
    }
    return row[trail];
}

// Appends one GBK character in the terminal's encoding; a byte pair that the
// terminal cannot show becomes one '?' per column.
void emit_char(const char *c, std::size_t n) {
    if (encoding == Encoding::Gbk) {
        out.append(c, n);
        return;
    }
    if (encoding == Encoding::Utf8) {
        const Utf8Char &u = utf8_of((unsigned char)c[0], (unsigned char)c[1]);
        if (u.len)
            out.append(u.bytes, u.len);
        else
            out.append(n, '?');
        return;
    }
    std::string u;
    if (convert_char(c, n, u))
        out += u;
    else
        out.append(n, '?');
}

void line_down() {
    ++cur_y;
    if (height && cur_y - top > height - 1) top = cur_y - (height - 1);
}

void cup(int x, int row) {
    char buf[32] = "\x1b[";  // room for two ints and their marks
    char *p = std::to_chars(buf + 2, buf + 14, row + 1).ptr;
    *p++ = ';';
    p = std::to_chars(p, p + 12, x + 1).ptr;
    *p++ = 'H';
    out.append(buf, p);
}

// ---- input ----

unsigned char inbuf[512];
std::size_t in_pos = 0, in_len = 0;

[[noreturn]] void input_ended() {
    std::exit(1);
}

// Next byte of input; with a wait limit (ms) returns -1 when none came.
// Coming back from a stop redraws the screen while it waits.
int next_byte(int wait_ms = -1) {
    while (in_pos == in_len) {
        if (continued) resume();
        pollfd pfd[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        int r = poll(pfd, 2, wait_ms);
        if (r == 0) return -1;
        if (r < 0 && errno == EINTR) continue;
        if (r > 0 && !pfd[0].revents) continue;  // only a wake-up: `continued` is set
        ssize_t got = ::read(STDIN_FILENO, inbuf, sizeof inbuf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) input_ended();
        in_pos = 0;
        in_len = (std::size_t)got;
    }
    return inbuf[in_pos++];
}

const int escape_wait_ms = 50;  // the bytes of a key's escape sequence come together
KeyDecoder decoder{Encoding::Utf8};
std::vector<Key> decoded;  // keys decoded and not yet given
std::size_t decoded_next = 0;

// A character of the terminal's encoding, as GBK: "?" for one that GBK
// cannot hold, as a code-page-936 console gives it.
void to_gbk(Key &k) {
    if (k.kind != Key::Text || encoding == Encoding::Gbk || (unsigned char)k.text[0] < 0x80) return;
    char buf[8];
    char *in = k.text.data(), *o = buf;
    std::size_t inleft = k.text.size(), outleft = sizeof buf;
    iconv(from_term, nullptr, nullptr, nullptr, nullptr);
    if (iconv(from_term, &in, &inleft, &o, &outleft) == (std::size_t)-1 || inleft || o == buf)
        k.text = "?";
    else
        k.text.assign(buf, o - buf);
}

}  // namespace

bool window_size(int &columns, int &rows) {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
    columns = ws.ws_col;
    rows = ws.ws_row;
    return true;
}

void open() {
    pick_encoding();
    decoder = KeyDecoder(encoding);
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios r = saved;
        r.c_iflag &= ~(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
        r.c_oflag &= ~OPOST;
        r.c_cflag |= CS8;
        r.c_lflag &= ~(ECHO | ICANON | IEXTEN);  // signals stay: Ctrl-C ends the program
        r.c_cc[VMIN] = 1;
        r.c_cc[VTIME] = 0;
        raw = tcsetattr(STDIN_FILENO, TCSAFLUSH, &r) == 0;
        raw_mode = r;
    }
    if (pipe(wake_pipe) == 0) {
        for (int fd : wake_pipe) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    std::atexit(at_exit);
    // Every signal whose default ends the program puts the terminal back
    // first; one that the caller ignores stays ignored.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGPIPE,
                    SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS, SIGTRAP
#ifdef SIGPOLL
                    , SIGPOLL
#endif
#ifdef SIGSTKFLT
                    , SIGSTKFLT
#endif
#ifdef SIGPWR
                    , SIGPWR
#endif
         }) {
        struct sigaction now{};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) signal(sig, on_signal);
    }
    struct sigaction now{};
    if (sigaction(SIGTSTP, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) catch_signal(SIGTSTP, on_stop);
    catch_signal(SIGCONT, on_continue);
    signal(SIGWINCH, on_winch);
    query_size();
}

void write(const char *s, std::size_t n) {
    if (resized) query_size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = (unsigned char)s[i];
        if (c == '\n') {
            out += "\r\n";
            cur_x = 0;
            line_down();
            ++i;
            continue;
        }
        const std::size_t room = cur_x < width ? (std::size_t)(width - cur_x) : 0;
        if (std::size_t run = printable_run(s + i, std::min(n - i, room))) {
            out.append(s + i, run);
            cur_x += (int)run;
            i += run;
            continue;
        }
        std::size_t len = gbk_lead(c) && i + 1 < n && gbk_trail((unsigned char)s[i + 1]) ? 2 : 1;
        int w = (int)len;
        if (cur_x + w > width) {  // the terminal wraps before this character
            cur_x = 0;
            line_down();
        }
        if (c < 0x20 || c == 0x7F || (len == 1 && c >= 0x80))
            out += '?';  // never send control bytes or stray bytes from data files
        else if (len == 1)
            out += (char)c;
        else
            emit_char(s + i, len);
        cur_x += w;
        i += len;
    }
}

void attribute(int attr) {
    static const int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // console bits BGR -> ANSI RGB
    attr &= 0xFFFF;
    if (attr == 7) {
        out += "\x1b[0m";
        return;
    }
    int fg = attr & 15, bg = (attr >> 4) & 15;
    out += "\x1b[0;" + std::to_string((fg & 8 ? 90 : 30) + ansi[fg & 7]);
    if (bg) out += ';' + std::to_string((bg & 8 ? 100 : 40) + ansi[bg & 7]);
    out += 'm';
}

void cursor_visible(bool visible) { out += visible ? "\x1b[?25h" : "\x1b[?25l"; }

void move(int x, int y) {
    if (resized) query_size();
    if (x < 0) x = 0;
    if (x > width - 1) x = width - 1;
    if (y < 0) y = 0;
    cur_x = x;
    cur_y = y;
    if (!height) {
        cup(x, y);
        return;
    }
    int row = y - top;
    if (row < 0) row = 0;  // scrolled away; the nearest row still shown
    if (row > height - 1) {
        // Below the last row: line feeds from there scroll the terminal up,
        // keeping what scrolls off in its scrollback.
        cup(0, height - 1);
        for (int k = row - (height - 1); k > 0; --k) out += "\r\n";
        top = y - (height - 1);
        row = height - 1;
    }
    cup(x, row);
}

void clear() {
    shown.clear();
    shown_whole = true;
    shown_mark = out.size();
    out += "\x1b[H\x1b[2J\x1b[3J";
    cur_x = cur_y = top = 0;
    query_size();
}

void erase_back(int columns) {
    int x = cur_x - columns, y = cur_y;
    if (x < 0) {
        x += width;
        --y;
    }
    move(x, y);
    write(std::string(columns, ' ').data(), columns);
    move(x, y);
}

void flush() {
    if (shown_whole && shown.size() + out.size() - shown_mark <= shown_limit) {
        shown.append(out, shown_mark, std::string::npos);
    } else {
        shown_whole = false;
        std::string().swap(shown);
    }
    shown_mark = 0;
    write_out(out.data(), out.size());
    out.clear();
}

const Written &written() { return total; }

Key key() {
    flush();  // everything printed is on the screen before the key is read
    while (decoded_next == decoded.size()) {
        decoded.clear();
        decoded_next = 0;
        int c = next_byte(decoder.in_escape() ? escape_wait_ms : -1);
        if (c < 0)
            decoder.pause(decoded);
        else
            decoder.feed((unsigned char)c, decoded);
    }
    Key k = decoded[decoded_next++];
    to_gbk(k);
    return k;
}

}  // namespace terminal
