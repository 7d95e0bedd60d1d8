// The protected service deployment: the program installed set-user-ID to a
// service account that alone may open the data folder, so that students
// reach each other's records only through the screens.
#pragma once
#include <string>

namespace service {

// Called first of all. When the effective user is not the real one, makes
// every file private (see platform.h) and makes the service account (and
// the program's group, when it is set-group-ID) the real user too, so that the caller can no longer stop, signal or trace the
// session; keeps only the environment's terminal and language variables,
// so that none can point the program at other files; opens any standard
// stream the caller closed on /dev/null, and lets no file size limit of the
// caller's end a session inside a write. Whether it runs so.
bool start();
bool running();
// Whether the caller (the real user at start) was root or the service
// account itself (then the program does not run as a service at all).
bool caller_may_read_everything();
// Root's --export and --dump write their output as root, where root asked:
// start() keeps root's ids as the saved ones, and every other way the
// program goes forgets them at once (forget_caller), before any file opens.
// While an AsCaller stands, files are opened and made as root; the data are
// read as the service account before and after. Outside a service run by
// root both do nothing.
void forget_caller();
struct AsCaller {
    AsCaller();
    ~AsCaller();
    AsCaller(const AsCaller &) = delete;
    AsCaller &operator=(const AsCaller &) = delete;
};
// Why the current folder cannot be a protected service's data folder (empty
// when it can): it must belong to the service account or to root, and be
// writable by neither its group nor others.
std::string folder_refusal();

}  // namespace service
