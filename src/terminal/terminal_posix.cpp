// POSIX terminal backend: termios for raw keys, the screen model's bytes
// written as they are (the terminal reads the VT sequences), iconv between
// GBK and the locale's encoding, and raw keys back after a stop.
#include "terminal/backend.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "text/gbk.h"

namespace terminal::backend {
namespace {

Encoding encoding = Encoding::Utf8;
iconv_t to_term = (iconv_t)-1;    // GBK -> terminal
iconv_t from_term = (iconv_t)-1;  // terminal -> GBK

Written total;
void (*last_output)() = nullptr;  // the model's gathered output, written at exit

bool raw = false;
termios saved{}, raw_mode{};
volatile sig_atomic_t resized = 1;

// A stop, a continue or a resize sets its flag and puts a byte in the wake pipe:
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
    last_output();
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

// Back from a stop: raw mode again; the model then draws the screen anew.
void resume() {
    continued = 0;  // first, so that a signal during the redraw asks for another
    drain_wakes();
    if (raw) tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw_mode);
}

void on_winch(int) {
    resized = 1;
    wake();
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

// GBK to UTF-8 through a table filled a character at a time, on the
// character's first use: a long table costs a lookup per character, and a
// session converts only the few hundred characters its screens show.
struct Utf8Char {
    unsigned char len;  // 0: not converted yet
    char bytes[3];      // its UTF-8, or "??" for a character that has none
};
std::unique_ptr<Utf8Char[]> utf8_rows[0xFE - 0x81 + 1];

const Utf8Char &utf8_of(unsigned char lead, unsigned char trail) {
    auto &row = utf8_rows[lead - 0x81];
    if (!row) row.reset(new Utf8Char[256]());
    Utf8Char &c = row[trail];
    if (!c.len) {
        const char gbk[2] = {(char)lead, (char)trail};
        std::string u;
        if (!convert_char(gbk, 2, u) || u.empty() || u.size() > sizeof c.bytes) u = "??";
        c.len = (unsigned char)u.size();
        std::memcpy(c.bytes, u.data(), u.size());
    }
    return c;
}

// ---- input ----

unsigned char inbuf[512];
std::size_t in_pos = 0, in_len = 0;

[[noreturn]] void input_ended() {
    std::exit(1);
}

}  // namespace

bool window_size(int &columns, int &rows) {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
    columns = ws.ws_col;
    rows = ws.ws_row;
    return true;
}

bool screen_size(int &columns, int &rows) {
    resized = 0;
    return window_size(columns, rows);
}

bool size_changed() { return resized; }

bool keyboard() { return raw; }

void close() { restore_now(); }

Encoding open(void (*flush_last)()) {
    last_output = flush_last;
    pick_encoding();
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
    return encoding;
}

void write(const char *bytes, std::size_t n) { write_out(bytes, n); }

const Written &written() { return total; }

// From the table for UTF-8, through iconv for another encoding.
void append_char(std::string &out, const char *gbk, std::size_t n) {
    if (encoding == Encoding::Utf8 && n == 2) {
        const Utf8Char &u = utf8_of((unsigned char)gbk[0], (unsigned char)gbk[1]);
        out.append(u.bytes, u.len);
        return;
    }
    std::string u;
    if (convert_char(gbk, n, u))
        out += u;
    else
        out.append(n, '?');
}

std::string to_gbk(const std::string &text) {
    char buf[8];
    char *in = const_cast<char *>(text.data()), *o = buf;
    std::size_t inleft = text.size(), outleft = sizeof buf;
    iconv(from_term, nullptr, nullptr, nullptr, nullptr);
    if (iconv(from_term, &in, &inleft, &o, &outleft) == (std::size_t)-1 || inleft || o == buf) return "?";
    return std::string(buf, o - buf);
}

long long clock_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Coming back from a stop, or a resize, ends the wait, however long it was
// to be: the model draws the screen at the window's size (which it asks for
// with screen_size, so that `resized` goes back to 0).
Input read(int wait_ms) {
    while (in_pos == in_len) {
        if (continued) {
            resume();
            return Input{Input::ScreenLost};
        }
        if (resized) {
            drain_wakes();
            return Input{Input::ScreenLost};
        }
        pollfd pfd[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        int r = poll(pfd, 2, wait_ms);
        if (r == 0) return Input{Input::Pause};
        if (r < 0 && errno == EINTR) continue;
        if (r > 0 && !pfd[0].revents) {  // only a wake-up: a flag is set
            drain_wakes();
            continue;
        }
        ssize_t got = ::read(STDIN_FILENO, inbuf, sizeof inbuf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) input_ended();
        in_pos = 0;
        in_len = (std::size_t)got;
    }
    return Input{Input::Byte, inbuf[in_pos++]};
}

}  // namespace terminal::backend
