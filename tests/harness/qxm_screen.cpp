#include "qxm_screen.h"

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>
#include <vterm.h>

#include <cerrno>
#include <crypt.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iomanip>
#include <iconv.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifndef QXM_BINARY
#error "QXM_BINARY names the program under test"
#endif

namespace qxm_test {
namespace {

std::string convert(const char *to, const char *from, const std::string &in) {
    iconv_t cd = iconv_open(to, from);
    std::string out(in.size() * 4 + 8, '\0');
    char *src = const_cast<char *>(in.data()), *dst = out.data();
    size_t inleft = in.size(), outleft = out.size();
    size_t r = iconv(cd, &src, &inleft, &dst, &outleft);
    iconv_close(cd);
    if (r == (size_t)-1) throw std::runtime_error("cannot convert test text");
    out.resize(out.size() - outleft);
    return out;
}

void put_utf8(std::string &s, uint32_t c) {
    if (c < 0x80) {
        s += (char)c;
    } else if (c < 0x800) {
        s += (char)(0xC0 | (c >> 6));
        s += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += (char)(0xE0 | (c >> 12));
        s += (char)(0x80 | ((c >> 6) & 0x3F));
        s += (char)(0x80 | (c & 0x3F));
    } else {
        s += (char)(0xF0 | (c >> 18));
        s += (char)(0x80 | ((c >> 12) & 0x3F));
        s += (char)(0x80 | ((c >> 6) & 0x3F));
        s += (char)(0x80 | (c & 0x3F));
    }
}

// Text of cells, a wide character once, empty cells as blanks.
std::string cells_text(const VTermScreenCell *cells, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        uint32_t c = cells[i].chars[0];
        if (c == (uint32_t)-1) continue;
        put_utf8(s, c ? c : ' ');
    }
    return s;
}

std::string rstrip(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// ANSI colour index -> console colour bits (blue 1, green 2, red 4, bright 8).
int console_bits(int ansi) {
    static const int bits[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    return bits[ansi & 7] | (ansi & 8);
}

const int time_limit_ms = 20000;

}  // namespace

std::string gbk(const std::string &u) { return convert("GBK", "UTF-8", u); }
std::string utf8(const std::string &g) { return convert("UTF-8", "GBK", g); }

std::string course(const std::string &num, const std::string &name, const std::string &nature,
                   const std::string &all, const std::string &lecture, const std::string &lab,
                   const std::string &credit, const std::string &date) {
    return gbk(num + "\n" + name + "\n" + nature + "\n" + all + "\n" + lecture + "\n" + lab + "\n" +
               credit + "\n" + date + "\n");
}

std::string admin_conf(const std::string &account, const std::string &password) {
    crypt_data data{};
    const char *hash = crypt_r(password.c_str(), "$6$qxmtestsalt$", &data);
    return "admin_account = " + account + "\nadmin_password = " + hash + "\ncredits = 测试组\n";
}

bool sanitizer_report(const std::string &err) {
    return err.find("Sanitizer") != std::string::npos || err.find("runtime error") != std::string::npos;
}

bool Qxm::sign_in(const std::string &account, const std::string &password) {
    send("1");
    if (!wait_text(36, 16, "6、返回主界面")) return false;
    send("1");
    line(account);
    line(password);
    if (!wait_text(27, 8, "登录成功，按任意键返回主界面")) return false;
    send("x");
    return wait_text(32, 15, "5、退出系统");
}

bool Qxm::to_choise(const std::string &account, const std::string &password) {
    if (!to_menu() || !sign_in(account, password)) return false;
    send("4");
    return wait_text(32, 15, "5、返回主界面");
}

bool Qxm::to_register() {
    if (!to_menu()) return false;
    send("1");
    if (!wait_text(36, 16, "6、返回主界面")) return false;
    send("2");
    return wait_text(1, 0, "（提示：这里是用户注册界面");
}

bool Qxm::to_half_registration(const std::string &account, const std::string &password, const std::string &first) {
    if (!to_register()) return false;
    line(account);
    line(password);
    send(first);
    return wait_text(44, 14, first);
}

bool Qxm::pick(const std::string &item, const std::string &typed, int x, const std::string &message) {
    send(item);
    if (!wait_text(13, 9, "|" + std::string(53, ' ') + "|")) return false;
    line(typed);
    if (!wait_text(x, 8, message)) return false;
    EXPECT_EQ(attr(x, 8), 12) << message;
    for (int y = 0; y < options_.rows; ++y) EXPECT_EQ(row(y), y == 8 ? std::string(x, ' ') + message : "") << y;
    send("x");
    return wait_text(32, 13, "4、退订课程");
}

bool Qxm::to_menu() {
    return wait_text(25, 21, "（系统制作人：") && (send(keys::Enter), true) &&
           wait_text(15, 4, "----------------QXM学生选课系统----------------");
}

struct Callbacks {
    static int termprop(VTermProp prop, VTermValue *val, void *user) {
        if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<Qxm *>(user)->cursor_visible_ = val->boolean;
        return 1;
    }
    static int pushline(int cols, const VTermScreenCell *cells, void *user) {
        static_cast<Qxm *>(user)->scrollback.push_back(rstrip(cells_text(cells, cols)));
        return 1;
    }
    static void output(const char *s, size_t len, void *user) {
        Qxm *q = static_cast<Qxm *>(user);
        if (q->master_ >= 0 && ::write(q->master_, s, len) < 0) {
        }
    }
};

Qxm::Qxm(Options options) : options_(std::move(options)) {
    // Under TMPDIR, as every test's folder.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qxm-test-XXXXXX").string();
    if (!options_.dir.empty())
        dir_ = options_.dir;
    else if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot make a test folder under " + tmpl);
    else
        dir_ = tmpl;
    for (const auto &[name, content] : options_.files) write_file(name, content);
    if (!options_.conf.empty()) write_file("qxm.conf", options_.conf);
    if (!options_.stdin_file.empty()) write_file("stdin.txt", options_.stdin_file);
    vt_ = vterm_new(options_.rows, options_.cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    static VTermScreenCallbacks cbs{};
    cbs.settermprop = Callbacks::termprop;
    cbs.sb_pushline = Callbacks::pushline;
    vterm_screen_set_callbacks(screen_, &cbs, this);
    vterm_output_set_callback(vt_, Callbacks::output, this);
    vterm_screen_reset(screen_, 1);
    if (options_.start) start();
}

void Qxm::start() {
    winsize ws{};
    ws.ws_col = (unsigned short)options_.cols;
    ws.ws_row = (unsigned short)options_.rows;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
        if (chdir(dir_.c_str()) != 0) _exit(120);
        if (!options_.stdin_file.empty()) {
            int in = ::open("stdin.txt", O_RDONLY);
            if (in < 0) _exit(121);
            dup2(in, 0);
        }
        int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
        setenv("LANG", options_.lang.c_str(), 1);
        setenv("LC_ALL", options_.lang.c_str(), 1);
        setenv("TERM", "xterm", 1);
        if (options_.file_size_limit >= 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit rl{(rlim_t)options_.file_size_limit, (rlim_t)options_.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        const char *program = options_.program.empty() ? QXM_BINARY : options_.program.c_str();
        std::vector<char *> argv{const_cast<char *>(program)};
        for (const std::string &a : options_.args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program, argv.data());
        _exit(127);
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Qxm::~Qxm() {
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // A sanitizer's report from the program fails the test that ran it.
    std::string err = stderr_text();
    if (sanitizer_report(err)) ADD_FAILURE() << "the program reported:\n" << err;
    if (master_ >= 0) ::close(master_);
    if (vt_) vterm_free(vt_);
    std::error_code ec;
    if (options_.dir.empty()) std::filesystem::remove_all(dir_, ec);
}

void Qxm::send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t r = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (r > 0) {
            done += (size_t)r;
        } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            pump(10);  // the program is busy; keep its output flowing
        } else {
            return;
        }
    }
}

void Qxm::close_input() {
    ::close(master_);
    master_ = -1;
    eof_ = true;
}

void Qxm::resize(int cols, int rows) {
    pump(0);
    options_.cols = cols;
    options_.rows = rows;
    vterm_set_size(vt_, rows, cols);
    winsize ws{};
    ws.ws_col = (unsigned short)cols;
    ws.ws_row = (unsigned short)rows;
    ioctl(master_, TIOCSWINSZ, &ws);
}

void Qxm::pump(int wait_ms) {
    if (eof_) {
        if (!exited_ && waitpid(pid_, &status_, wait_ms > 0 ? 0 : WNOHANG) == pid_) exited_ = true;
        return;
    }
    pollfd pfd{master_, POLLIN, 0};
    if (poll(&pfd, 1, wait_ms) <= 0) return;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(master_, buf, sizeof buf);
        if (r > 0) {
            vterm_input_write(vt_, buf, (size_t)r);
            continue;
        }
        if (r < 0 && errno == EAGAIN) break;
        eof_ = true;  // EIO: every holder of the terminal has closed it
        break;
    }
    vterm_screen_flush_damage(screen_);
}

bool Qxm::wait_until(const std::function<bool()> &cond, const std::string &what) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(time_limit_ms);
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > end) break;
        pump(eof_ ? 20 : 50);
    }
    ADD_FAILURE() << "timed out waiting for " << what << "\n" << dump();
    return false;
}

bool Qxm::wait_text(int x, int y, const std::string &t) {
    return wait_until([&] { return has_text(x, y, t); },
                      "'" + t + "' at (" + std::to_string(x) + ", " + std::to_string(y) + ")");
}

bool Qxm::wait_row(int y, const std::string &t) {
    return wait_until([&] { return row(y) == t; }, "row " + std::to_string(y) + " = '" + t + "'");
}

int Qxm::wait_exit() {
    if (!wait_until([&] { return exited_; }, "the program to end")) return -1;
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return 128 + WTERMSIG(status_);
}

void Qxm::let_pass(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) pump(10);
}

std::string Qxm::text(int x, int y, int columns) const {
    std::vector<VTermScreenCell> cells(columns);
    for (int i = 0; i < columns; ++i) {
        VTermPos pos{y, x + i};
        if (x + i >= options_.cols || !vterm_screen_get_cell(screen_, pos, &cells[i])) cells[i] = {};
    }
    return cells_text(cells.data(), columns);
}

std::string Qxm::row(int y) const { return rstrip(text(0, y, options_.cols)); }

bool Qxm::has_text(int x, int y, const std::string &t) const {
    return text(x, y, options_.cols - x).compare(0, t.size(), t) == 0;
}

int Qxm::attr(int x, int y) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
    int fg = VTERM_COLOR_IS_DEFAULT_FG(&c.fg) ? 7 : console_bits(c.fg.indexed.idx);
    int bg = VTERM_COLOR_IS_DEFAULT_BG(&c.bg) ? 0 : console_bits(c.bg.indexed.idx);
    return fg | bg << 4;
}

int Qxm::pen_attr() const {
    VTermValue fg{}, bg{};
    VTermState *state = vterm_obtain_state(vt_);
    vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &fg);
    vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &bg);
    int f = VTERM_COLOR_IS_DEFAULT_FG(&fg.color) ? 7 : console_bits(fg.color.indexed.idx);
    int b = VTERM_COLOR_IS_DEFAULT_BG(&bg.color) ? 0 : console_bits(bg.color.indexed.idx);
    return f | b << 4;
}

int Qxm::cursor_x() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.col;
}

int Qxm::cursor_y() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.row;
}

std::string Qxm::dump() const {
    std::ostringstream s;
    s << "   |";
    for (int i = 0; i < options_.cols; i += 10) s << std::left << std::setw(std::min(10, options_.cols - i)) << i;
    s << "\n";
    for (int y = 0; y < options_.rows; ++y) s << std::setw(2) << y << " |" << row(y) << "\n";
    s << "cursor (" << cursor_x() << ", " << cursor_y() << ") " << (cursor_visible_ ? "shown" : "hidden");
    return s.str();
}

std::string Qxm::file(const std::string &name) const {
    std::ifstream f(path(name), std::ios::binary);
    if (!f) return "<missing>";
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void Qxm::write_file(const std::string &name, const std::string &bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
}

bool Qxm::terminal_cooked() const {
    termios t{};
    if (tcgetattr(master_, &t) != 0) return false;
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

void Qxm::set_cooked() {
    termios t{};
    if (tcgetattr(master_, &t) != 0) return;
    t.c_lflag |= ICANON | ECHO;
    tcsetattr(master_, TCSANOW, &t);
}

void Qxm::blank() {
    pump(0);
    vterm_screen_reset(screen_, 1);
}

std::string Qxm::stderr_text() const { return file("stderr.txt"); }

}  // namespace qxm_test
