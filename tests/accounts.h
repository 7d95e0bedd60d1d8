// Other user ids for the tests, as real throwaway accounts (the tests that
// use them need root, as CI runs them), and a place where a program copied
// for them runs set-user-ID.
#pragma once
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qxm_screen.h"
#include "temp_dir.h"

namespace qxm_test {

// Throwaway accounts, removed with their private groups at the end.
struct Accounts {
    std::string suffix = std::to_string(getpid());
    std::vector<std::string> users, groups;
    ~Accounts() {
        for (const auto &u : users) run("userdel " + u);
        for (const auto &g : groups) run("groupdel " + g);
    }
    static bool run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    std::string group(const std::string &name) {
        std::string g = name + suffix;
        if (run("groupadd " + g)) groups.push_back(g);
        return g;
    }
    // A user with a private group of its own as its primary group.
    std::string user(const std::string &name, const std::string &options = "") {
        std::string u = name + suffix;
        if (run("useradd -M -U -s /usr/sbin/nologin " + options + " " + u)) users.push_back(u);
        return u;
    }
};

inline uid_t uid_of(const std::string &user) { return getpwnam(user.c_str())->pw_uid; }
inline gid_t gid_of(const std::string &group) { return getgrnam(group.c_str())->gr_gid; }

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs `program` as `user` (with the user's groups and `mask` for umask),
// the keys from a file, the screen and any message into another.
inline Outcome run_as(const std::string &user, const std::string &program, const std::vector<std::string> &args,
           const std::string &keys = "", mode_t mask = 022, bool closed_output = false) {
    // Opened before the user is taken on, so any TMPDIR serves.
    const std::string temp = std::filesystem::temp_directory_path().string();
    std::string in_template = temp + "/qxm-keys-XXXXXX", out_template = temp + "/qxm-out-XXXXXX";
    char *in_name = in_template.data(), *out_name = out_template.data();
    int in = mkstemp(in_name), out = mkstemp(out_name);
    if (in < 0 || out < 0 || write(in, keys.data(), keys.size()) != (ssize_t)keys.size()) return {};
    lseek(in, 0, SEEK_SET);
    pid_t pid = fork();
    if (pid == 0) {
        const passwd *pw = getpwnam(user.c_str());
        if (!pw || initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(120);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        if (closed_output) close(1), close(2);
        umask(mask);
        if (chdir("/") != 0) _exit(120);
        setenv("LANG", "C.UTF-8", 1);
        std::vector<char *> argv = {(char *)program.c_str()};
        for (const auto &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(121);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(in);
    close(out);
    Outcome r{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(out_name)};
    unlink(in_name);
    unlink(out_name);
    if (r.output.find("\xe7\xa8\x8b") == std::string::npos) {  // 程: the screens in UTF-8 already
        try {
            r.output = utf8(r.output);
        } catch (...) {
            // a message of the system's, as it is
        }
    }
    return r;
}

inline bool said(const Outcome &r, const std::string &what) { return r.output.find(what) != std::string::npos; }

// A folder for the test that every account may pass through, with a copy of
// the program in it (the build folder may be closed to them).
// Whether a set-user-ID program in `folder` would run so, and every account
// could reach it: a file system mounted without nosuid, every folder on the
// way open to all.
inline bool setuid_works_in(const std::string &folder) {
    struct statvfs fs;
    if (statvfs(folder.c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID)) return false;
    for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st;
        if (stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
        if (p == p.root_path()) break;
    }
    return true;
}

struct Place {
    TempDir temp;
    std::string dir = std::filesystem::current_path().string(), program = dir + "/qxm", data = dir + "/data";
    Place() {
        chmod(dir.c_str(), 0755);
        std::filesystem::copy_file(QXM_BINARY, program);
        std::filesystem::create_directory(data);
    }
    ~Place() {
        if (program.compare(0, dir.size() + 1, dir + "/") != 0) std::filesystem::remove(program);
    }
    // Puts the program where set-user-ID works: here, or where the build
    // keeps it when TMPDIR is on a file system mounted nosuid (as Debian 13
    // mounts /tmp). False when neither will do.
    bool where_setuid_works() {
        if (setuid_works_in(dir)) return true;
        const std::string build = std::filesystem::path(QXM_BINARY).parent_path().string();
        if (!setuid_works_in(build)) return false;
        std::string there = build + "/qxm-setuid-" + std::to_string(getpid());
        std::filesystem::copy_file(program, there, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(program);
        program = there;
        return true;
    }
    void put(const std::string &name, const std::string &bytes, uid_t owner, gid_t group, mode_t mode) const {
        std::string path = data + "/" + name;
        spit(path, bytes);
        EXPECT_EQ(chown(path.c_str(), owner, group), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
    }
};

}  // namespace qxm_test
