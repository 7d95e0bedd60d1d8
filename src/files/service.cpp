#include "files/service.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

#include "files/platform.h"

#ifndef _WIN32
extern char **environ;
#endif

namespace service {

namespace {
bool as_service = false, caller_root = false;
#ifndef _WIN32
bool caller_kept = false;  // root's ids are the saved ones
uid_t service_user = 0;
gid_t service_group = 0, caller_group = 0;
#endif

#ifndef _WIN32
// The variables the terminal and the messages need; every other goes.
bool kept(const char *entry) {
    for (const char *name : {"TERM=", "LANG=", "LANGUAGE=", "COLUMNS=", "LINES="})
        if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
    return std::strncmp(entry, "LC_", 3) == 0;
}
#endif
}  // namespace

bool start() {
#ifndef _WIN32
    const uid_t caller = getuid(), self = geteuid();
    if (caller == self) return false;
    as_service = true;
    caller_root = caller == 0;
    // A standard stream the caller closed would be the next file opened, a
    // data file that the screens' output then went into.
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) != fd) std::_Exit(2);
    // Under a file size limit the caller set, a write past it fails and is
    // undone, rather than the signal ending the session inside an append.
    signal(SIGXFSZ, SIG_IGN);
    // Installed set-group-ID to the service account's group as well, the
    // files it makes take that group rather than the caller's.
    const gid_t group = getegid();
    service_user = self;
    service_group = group;
    caller_group = getgid();
    caller_kept = caller_root;
    if (caller_kept ? setresgid(group, group, caller_group) != 0 : setregid(group, group) != 0) std::_Exit(2);
    platform::use_private_files();
    // Never run on with the caller's id as the real one.
    if (caller_kept ? setresuid(self, self, 0) != 0 : setreuid(self, self) != 0) std::_Exit(2);
#ifdef __linux__
    prctl(PR_SET_DUMPABLE, 0);  // no core file and no tracing, whatever the ids now say
#endif
    std::vector<std::string> names;
    for (char **e = environ; *e; ++e)
        if (!kept(*e))
            if (const char *eq = std::strchr(*e, '=')) names.emplace_back(*e, eq - *e);
    for (const std::string &n : names) unsetenv(n.c_str());
#endif
    return as_service;
}

bool running() { return as_service; }

void forget_caller() {
#ifndef _WIN32
    if (!caller_kept) return;
    caller_kept = false;
    if (setresgid(service_group, service_group, service_group) != 0 ||
        setresuid(service_user, service_user, service_user) != 0)
        std::_Exit(2);
#endif
}

AsCaller::AsCaller() {
#ifndef _WIN32
    if (caller_kept && (setegid(caller_group) != 0 || seteuid(0) != 0)) std::_Exit(2);
#endif
}

AsCaller::~AsCaller() {
#ifndef _WIN32
    if (caller_kept && (setegid(service_group) != 0 || seteuid(service_user) != 0)) std::_Exit(2);
#endif
}
bool caller_may_read_everything() { return !as_service || caller_root; }

std::string folder_refusal() {
#ifdef _WIN32
    return "";
#else
    struct stat st;
    if (::stat(".", &st) != 0) return "cannot be looked at";
    if (st.st_uid != geteuid() && st.st_uid != 0) return "belongs to another user than the service account or root";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "may be written by its group or by others";
    return "";
#endif
}

}  // namespace service
