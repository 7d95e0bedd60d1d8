// --reset-password and --hash-passwords: a student's new password, and every
// plain password of the store replaced by its hash.
#include "cli/report.h"
#include "settings/settings.h"
#include "store/fields.h"
#include "store/store.h"

int reset_password_of(const std::string &account) {
    if (!number_field(account)) return fail("--reset-password needs an account number of 1 to 9 digits", 2);
    const std::string password = random_password();
    if (password.empty()) return fail("the system gave no random bytes for a password", 2);
    const int number = bianhua(account);
    switch (reset_password(number, password)) {
    case Saved::Done:
        // Once, here: it is kept nowhere else as it is.
        report("account %d: new password %s\n", number, password.c_str());
        return 0;
    case Saved::Refused:
        return fail("no account " + std::to_string(number), 1);
    case Saved::Busy:
        return fail("not saved: another session kept the accounts locked; try again", 1);
    default:
        return fail("not saved: the accounts do not load whole or cannot be written (qxm --check)", 1);
    }
}

int hash_all_passwords() {
    if (!settings.hashed_passwords)
        return fail("--hash-passwords needs 'passwords = hashed' (and 'recovery = administrator') in qxm.conf", 1);
    int count = 0;
    switch (hash_passwords(count)) {
    case Saved::Done:
        report("%d passwords hashed\n", count);
        return 0;
    case Saved::Busy:
        return fail("not saved: another session kept the accounts locked; try again", 1);
    default:
        return fail("not saved: the accounts do not load whole or cannot be written (qxm --check)", 1);
    }
}
