// Runs build/qxm in a pseudo-terminal and reads its screen back through a
// terminal emulator (libvterm), so tests see what a user sees: text at
// (column, row), colours as console attributes, the cursor, the exit status
// and the files left in the working directory. Test text is UTF-8; data
// files are written and read as GBK.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace qxm_test {

std::string gbk(const std::string &utf8);    // UTF-8 -> GBK
bool sanitizer_report(const std::string &stderr_text);  // a sanitizer spoke
std::string utf8(const std::string &gbk);    // GBK -> UTF-8

// Keys as a terminal sends them.
namespace keys {
inline const std::string Enter = "\r", Backspace = "\x7f", Esc = "\x1b";
inline const std::string Left = "\x1b[D", Right = "\x1b[C", Up = "\x1b[A", Down = "\x1b[B";
inline const std::string F1 = "\x1bOP", Home = "\x1b[H", Delete = "\x1b[3~";
}  // namespace keys

// One course as class.txt holds it (eight lines), in GBK.
std::string course(const std::string &num, const std::string &name, const std::string &nature,
                   const std::string &all, const std::string &lecture, const std::string &lab,
                   const std::string &credit, const std::string &date);

// A qxm.conf whose administrator has this account and password.
std::string admin_conf(const std::string &account, const std::string &password);

struct Options {
    int cols = 82, rows = 25;
    std::map<std::string, std::string> files{};  // name -> content, written as given (bytes)
    std::string conf{};                          // qxm.conf (UTF-8); none when empty
    std::string lang = "C.UTF-8";
    long file_size_limit = -1;                 // RLIMIT_FSIZE for the program, SIGXFSZ ignored
    bool start = true;                         // false: set files up, then call start()
    std::string program{};                     // the program to run; build/qxm when empty
    std::vector<std::string> args{};           // its arguments
    std::string stdin_file{};                  // when set, standard input is this file's bytes
                                               // (output still goes to the terminal)
    std::string dir{};                         // when set, the program runs in this folder,
                                               // which is kept afterwards (files still written)
};

class Qxm {
public:
    explicit Qxm(Options options = {});
    ~Qxm();
    Qxm(const Qxm &) = delete;
    Qxm &operator=(const Qxm &) = delete;

    void start();
    const std::string &dir() const { return dir_; }
    int pid() const { return pid_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Waits for the welcome banner, presses a key and waits for the main menu.
    bool to_menu();
    // From the main menu: signs a student in and comes back to the main menu.
    bool sign_in(const std::string &account, const std::string &password);
    // From the main menu: signs a student in and opens the selection menu.
    bool to_choise(const std::string &account = "501", const std::string &password = "pw");
    // From the banner to the registration form, through the account menu.
    bool to_register();
    // From the banner: a registration left half typed, the account and the
    // password entered and the name's first character on the screen.
    bool to_half_registration(const std::string &account, const std::string &password, const std::string &first);
    // In the selection menu: item 3 (select) or 4 (drop) with the number
    // typed; its notice at row 8 from column `x`, light red and alone on the
    // screen (each difference a failure); a key then goes back to the menu.
    bool pick(const std::string &item, const std::string &typed, int x, const std::string &message);

    // Input.
    void send(const std::string &bytes);
    void line(const std::string &text) { send(text + keys::Enter); }
    void close_input();  // closes the terminal: the program's input ends
    // The window resized, as a terminal emulator does it: its own screen
    // first, then the pty's size (the kernel sends the program SIGWINCH).
    void resize(int cols, int rows);

    // Waiting: true once the condition holds; false (with the screen added
    // to the failure) when it does not within the time limit.
    bool wait_until(const std::function<bool()> &cond, const std::string &what);
    bool wait_text(int x, int y, const std::string &text);
    bool wait_row(int y, const std::string &text);  // the whole row, trailing blanks dropped
    int wait_exit();  // the exit status, 128 + signal when killed; -1 on time-out
    void let_pass(int ms);  // no key for `ms`, the program's output still read

    // The screen now.
    bool has_text(int x, int y, const std::string &text) const;
    std::string row(int y) const;          // trailing blanks dropped
    std::string text(int x, int y, int columns) const;
    int attr(int x, int y) const;          // console attribute: fg | bg << 4
    bool cursor_visible() const { return cursor_visible_; }
    int pen_attr() const;                  // the colour that the next text would get
    int cursor_x() const;
    int cursor_y() const;
    std::string dump() const;
    std::vector<std::string> scrollback;   // rows that scrolled off the top, oldest first

    // Files and the terminal after the program.
    std::string file(const std::string &name) const;  // bytes; "<missing>" when absent
    void write_file(const std::string &name, const std::string &bytes) const;
    bool terminal_cooked() const;  // canonical mode and echo on the pty
    void set_cooked();             // as a shell leaves the pty while the program is stopped
    void blank();                  // forgets what the screen shows (to see it drawn again)

    std::string stderr_text() const;

private:
    void pump(int wait_ms);

    Options options_;
    std::string dir_;
    int master_ = -1;
    int pid_ = -1;
    int status_ = -1;
    bool exited_ = false, eof_ = false;
    VTerm *vt_ = nullptr;
    VTermScreen *screen_ = nullptr;
    bool cursor_visible_ = true;
    friend struct Callbacks;
};

}  // namespace qxm_test
