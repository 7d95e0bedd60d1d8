// The pure pieces: number and date fields, the settings file, the
// administrator check and the loaders' tokenizer. String literals here are
// GBK, as in the program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <charconv>
#include <climits>
#include <memory>
#include <random>
#include <fstream>
#include <sstream>

#include "text/gbk.h"
#include "text/marked.h"
#include "text/words.h"
#include "store/fields.h"
#include "store/journal.h"
#include "screens/screens.h"
#include "settings/settings.h"
#include "admin_hash.h"

TEST(NumberField, LengthDigitsAndValue) {
    struct Case {
        std::string text;
        bool ok;
        int value;
    } cases[] = {
        {"0", true, 0},          {"000000000", true, 0},   {"123456789", true, 123456789},
        {"5", true, 5},          {"0012", true, 12},       {"999999999", true, 999999999},
        {"", false, 0},          {"1234567890", false, 0}, {"12a", false, 0},
        {" 12", false, 0},       {"-7", false, 0},         {"１２", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(number_field(c.text), c.ok);
        if (c.ok) {
            EXPECT_EQ(bianhua(c.text), c.value);
        }
    }
}

TEST(DateField, FourDigitsPointTwoDigitsMonthToTwelve) {
    for (const char *good : {"2020.12", "2020.00", "0000.01", "9999.09"}) EXPECT_TRUE(date_field(good)) << good;
    for (const char *bad : {"", "2020.13", "2020.1", "2020-12", "20201.2", "2020.120", "2020.1a", "a020.12",
                            "2020.99", "2020 12"})
        EXPECT_FALSE(date_field(bad)) << bad;
}

TEST(OneToken, RefusesEmptyAndWhiteSpace) {
    EXPECT_TRUE(one_token("数据结构"));
    EXPECT_TRUE(one_token("a"));
    for (const char *bad : {"", "a b", "a\tb", " a", "a "}) EXPECT_FALSE(one_token(bad)) << bad;
}

TEST(Settings, ParsesKeysCommentsAndEncodings) {
    Settings s{"", "", "默认"};
    std::string error;
    const std::string hash = "$6$salt$" + std::string(86, 'a');
    // "张三" in UTF-8, as the file holds it.
    std::string text = "# the administrator\r\n\n  admin_account=123456  \n admin_password =  " + hash +
                       "\ncredits = \xe5\xbc\xa0\xe4\xb8\x89\n";
    ASSERT_TRUE(parse_settings(text, s, error)) << error;
    EXPECT_EQ(s.admin_account, "123456");
    EXPECT_EQ(s.admin_password, hash);
    EXPECT_EQ(s.credits, "张三");  // converted to GBK

    Settings g{"", "", ""};
    ASSERT_TRUE(parse_settings("credits = 张三\n", g, error)) << error;  // GBK bytes: not UTF-8
    EXPECT_EQ(g.credits, "张三");

    // As Notepad saves it: a byte-order mark first; a hash with its rounds.
    Settings n{"", "", ""};
    const std::string rounds = "$6$rounds=5000$salt$" + std::string(86, 'a');
    ASSERT_TRUE(parse_settings("\xef\xbb\xbf" "admin_account = 123456\nadmin_password = " + rounds + "\n", n, error)) << error;
    EXPECT_EQ(n.admin_account, "123456");
    EXPECT_EQ(n.admin_password, rounds);
}

TEST(Settings, FaultsNameTheLine) {
    struct Case {
        std::string text, error;
    } cases[] = {
        {"x = 1\n", "line 1: unknown setting 'x'"},
        {"\n\njust words\n", "line 3: expected 'name = value'"},
        {"admin_account = 1234567\n", "line 1: admin_account must be six digits"},
        {"admin_account =\n", "line 1: admin_account must be six digits"},
        {"admin_password = $6$salt$short\n", "line 1: admin_password must be a SHA-512 crypt hash ($6$...)"},
        {"admin_password = $1$salt$" + std::string(22, 'a') + "\n", "line 1: admin_password must be a SHA-512 crypt hash ($6$...)"},
        {"credits = \xf0\x9f\x98\x80\n", "line 1: credits holds a character that GBK cannot show"},
        // hashes that crypt would never reproduce: nobody could sign in
        {"admin_password = $6$sa:lt$" + std::string(86, 'a') + "\n", "line 1: admin_password must be a SHA-512 crypt hash ($6$...)"},
        {"admin_password = $6$rounds=abc$salt$" + std::string(86, 'a') + "\n", "line 1: admin_password must be a SHA-512 crypt hash ($6$...)"},
        {"admin_password = $6$$" + std::string(86, 'a') + "\n", "line 1: admin_password must be a SHA-512 crypt hash ($6$...)"},
        {"credits = a\n# b\ncredits = b\n", "line 3: 'credits' is set again (first on line 1)"},
        {std::string("\xff\xfe" "c\0r\0", 6), "line 1: the file is UTF-16; save it as UTF-8"},
        // bytes that would steer the terminal are quoted escaped
        {"\x1b]0;x\x07\xc2\x9b = 1\n", "line 1: unknown setting '\\x1b]0;x\\x07\\xc2\\x9b'"},
        // the rules of a registration day
        {"opens = 2027-01-10 9:00\n", "line 1: opens must be a local time such as 2027-01-10 09:00"},
        {"\ncloses = 2027-02-29 09:00\n", "line 2: closes must be a local time such as 2027-01-10 09:00"},
        {"opens = 2027-01-10 24:00\n", "line 1: opens must be a local time such as 2027-01-10 09:00"},
        {"opens = 2027.01.10 09:00\n", "line 1: opens must be a local time such as 2027-01-10 09:00"},
        {"opens = 2027-01-20 17:00\ncloses = 2027-01-10 09:00\n", "line 2: closes must come after opens (line 1)"},
        {"closes = 2027-01-10 09:00\n\nopens = 2027-01-10 09:00\n", "line 3: closes must come after opens (line 1)"},
        {"max_credits = -1\n", "line 1: max_credits must be a number of 1 to 9 digits"},
        {"max_credits = 1234567890\n", "line 1: max_credits must be a number of 1 to 9 digits"},
        {"max_credits =\n", "line 1: max_credits must be a number of 1 to 9 digits"},
        {"\n\nidle = 0\n", "line 3: idle must be a number of minutes above 0 and at most 1440, such as 15 or 0.5"},
        // the safe settings of a networked deployment
        {"sign_in_limit = 0\n", "line 1: sign_in_limit must be a number of failed sign-ins from 1 to 999999999, such as 5"},
        {"sign_in_window = 1441\n", "line 1: sign_in_window must be a number of minutes from 1 to 1440, such as 15"},
        {"recovery = admin\n", "line 1: recovery must be shown or administrator"},
        {"passwords = crypt\n", "line 1: passwords must be plain or hashed"},
        // a hashed password cannot be shown: the line that asks for it is named
        {"credits = a\npasswords = hashed\n",
         "line 2: passwords = hashed needs recovery = administrator (a hashed password cannot be shown)"},
        {"recovery = shown\n\npasswords = hashed\n",
         "line 3: passwords = hashed needs recovery = administrator (a hashed password cannot be shown)"},
        // every line at fault, a line each
        {"x = 1\nidle = 5\ncredits = a\ncredits = b\nmax_credits = \n", "line 1: unknown setting 'x'\n"
         "line 4: 'credits' is set again (first on line 3)\nline 5: max_credits must be a number of 1 to 9 digits"},
    };
    for (const auto &c : cases) {
        Settings s;
        std::string error;
        EXPECT_FALSE(parse_settings(c.text, s, error)) << c.text;
        EXPECT_EQ(error, c.error);
    }
}

TEST(Settings, TheSafeSettingsAreOffUntilSet) {
    Settings s;
    std::string error;
    EXPECT_EQ(s.sign_in_limit, 0);
    EXPECT_FALSE(s.recovery_by_administrator || s.hashed_passwords);
    ASSERT_TRUE(parse_settings("sign_in_limit = 5\nsign_in_window = 30\nrecovery = administrator\npasswords = hashed\n", s, error))
        << error;
    EXPECT_EQ(s.sign_in_limit, 5);
    EXPECT_EQ(s.sign_in_window, 30);
    EXPECT_TRUE(s.recovery_by_administrator && s.hashed_passwords);
}

// A hashed field is checked with crypt, a plain one byte for byte; a field
// is hashed only when no typed password could be it.
TEST(Passwords, HashedAndPlainFields) {
    const std::string hash = password_hash("pass123");
    ASSERT_TRUE(password_hashed(hash)) << hash;
    EXPECT_GT(hash.size(), 19u);
    EXPECT_NE(password_hash("pass123"), hash);  // a salt of its own each time
    struct Case {
        std::string field, typed;
        bool matches;
    } cases[] = {
        {hash, "pass123", true},   {hash, "pass124", false}, {hash, "Pass123", false}, {hash, hash, false},
        {"pass123", "pass123", true}, {"pass123", "pass12", false},
        {"$y$short", "$y$short", true},  // 19 bytes or fewer: a password as typed
    };
    for (const Case &c : cases) EXPECT_EQ(password_matches(c.field, c.typed), c.matches) << c.field << " " << c.typed;
    EXPECT_FALSE(password_hashed("$6$ with blanks inside it"));
    const std::string fresh = random_password();
    EXPECT_EQ(fresh.size(), 10u);
    EXPECT_EQ(fresh.find_first_not_of("23456789abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ"), std::string::npos) << fresh;
    EXPECT_NE(random_password(), fresh);
}

TEST(Settings, RulesOfARegistrationDay) {
    Settings s;
    std::string error;
    EXPECT_EQ(s.opens, 0);
    EXPECT_EQ(s.max_credits, -1);  // unset: no ceiling
    ASSERT_TRUE(parse_settings("opens = 2027-01-10 09:00\ncloses = 2028-02-29 17:30\nmax_credits = 025\n", s, error)) << error;
    EXPECT_EQ(s.opens, 202701100900LL);
    EXPECT_EQ(s.closes, 202802291730LL);
    EXPECT_EQ(s.max_credits, 25);

    // The clock is read at each call, against local time.
    Settings saved = settings;
    settings.opens = 200001010000LL;
    settings.closes = 0;
    EXPECT_TRUE(selection_open());
    settings.closes = 200001020000LL;
    EXPECT_FALSE(selection_open());
    settings.opens = 0;
    settings.closes = 299912312359LL;
    EXPECT_TRUE(selection_open());
    settings.opens = 299912310000LL;
    EXPECT_FALSE(selection_open());
    settings = saved;
    EXPECT_TRUE(selection_open());  // neither set: always open
}

// The idle limit: minutes, a fraction allowed, held as milliseconds; absent,
// a session waits for ever.
TEST(Settings, IdleLimitInMinutes) {
    EXPECT_EQ(Settings{}.idle_ms, -1);
    const struct {
        const char *value;
        int ms;
    } good[] = {{"15", 900000}, {"0.05", 3000}, {"0.5", 30000}, {"1440", 86400000}, {"1440.000", 86400000},
                {"015", 900000}, {"2.25", 135000}, {"0.00001", 1}, {"0.0000000001", 1}};
    for (const auto &g : good) {
        Settings s;
        std::string error;
        ASSERT_TRUE(parse_settings(std::string("idle = ") + g.value + "\n", s, error)) << g.value << ": " << error;
        EXPECT_EQ(s.idle_ms, g.ms) << g.value;
    }
    for (const char *bad : {"", "0", "0.0", "00.000", "-1", "+5", "1441", "1440.01", "1e3", ".5", "5.", "1.2.3", "0x10",
                            "15 minutes", "1,5", "off", "９", "1234567890"}) {
        Settings s;
        std::string error;
        EXPECT_FALSE(parse_settings(std::string("idle = ") + bad + "\n", s, error)) << bad;
        EXPECT_EQ(error, "line 1: idle must be a number of minutes above 0 and at most 1440, such as 15 or 0.5") << bad;
    }
}

// The store line: a libpq connection string, refused without quoting what it
// holds (a password, perhaps), and refused by a build without the backend.
TEST(Settings, StoreLineNamesADatabase) {
    Settings s;
    std::string error;
#ifdef QXM_POSTGRES
    ASSERT_TRUE(parse_settings("store = host=/run/postgresql dbname=qxm\n", s, error)) << error;
    EXPECT_EQ(s.store, "host=/run/postgresql dbname=qxm");
    ASSERT_TRUE(parse_settings("store = postgresql://qxm@db.example/qxm\n", s, error)) << error;
    for (const char *bad : {"store = host=x password=Sekr1t junk\n", "store = postgresql://u:Sekr1t@h/d?junk=1\n"}) {
        EXPECT_FALSE(parse_settings(bad, s, error)) << bad;
        EXPECT_EQ(error.rfind("line 1: store is not a libpq connection string (", 0), 0u) << error;
        EXPECT_EQ(error.find("Sekr1t"), std::string::npos) << error;
    }
#else
    EXPECT_FALSE(parse_settings("store = host=x\n", s, error));
    EXPECT_EQ(error, "line 1: store names a PostgreSQL database, and this build has no PostgreSQL backend (use the data files)");
#endif
    EXPECT_FALSE(parse_settings("store =\n", s, error));
    EXPECT_EQ(error, "line 1: store needs a connection string (a postgresql:// URI or key=value words)");
}

TEST(Settings, AdministratorCheckUsesTheHash) {
    Settings saved = settings;
    settings.admin_account = "123456";
    settings.admin_password = admin_hash("pass", "$6$abcdefgh$");
    EXPECT_TRUE(admin_matches("123456", "pass"));
    EXPECT_FALSE(admin_matches("123456", "Pass"));
    EXPECT_FALSE(admin_matches("123457", "pass"));
    EXPECT_FALSE(admin_matches("123456", "pass "));
    // A Chinese password is hashed from its UTF-8 text, as qxm.conf holds it.
    settings.admin_password = admin_hash("\xe5\xaf\x86\xe7\xa0\x81", "$6$abcdefgh$");  // 密码
    EXPECT_TRUE(admin_matches("123456", "密码"));
    settings.admin_password.clear();
    EXPECT_FALSE(admin_matches("123456", "pass"));
    settings = saved;
}

TEST(Words, NumbersAndTexts) {
    std::string text = " 12\r\n-3 +4 abc 2147483647 2147483648 5x";
    Words w{text};
    int v = 0;
    std::string_view s;
    ASSERT_TRUE(w.number(v));
    EXPECT_EQ(v, 12);
    ASSERT_TRUE(w.number(v));
    EXPECT_EQ(v, -3);
    ASSERT_TRUE(w.number(v));
    EXPECT_EQ(v, 4);
    EXPECT_FALSE(w.number(v));  // a word
    ASSERT_TRUE(w.word(s));
    EXPECT_EQ(s, "abc");
    ASSERT_TRUE(w.number(v));
    EXPECT_EQ(v, INT_MAX);
    EXPECT_FALSE(w.number(v));  // too large for the field
    ASSERT_TRUE(w.word(s));
    EXPECT_FALSE(w.number(v));  // digits glued to a letter
    ASSERT_TRUE(w.word(s));
    EXPECT_FALSE(w.more());
    EXPECT_FALSE(w.word(s));
}

// What the loaders' words mean, a byte at a time: runs of non-white bytes,
// and a number is a sign and digits whose value fits an int.
struct PlainWords {
    std::string_view text;
    std::size_t pos = 0;
    static bool white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    bool word(std::string_view &out) {
        while (pos < text.size() && white(text[pos])) ++pos;
        if (pos == text.size()) return false;
        std::size_t s = pos;
        while (pos < text.size() && !white(text[pos])) ++pos;
        out = text.substr(s, pos - s);
        return true;
    }
    bool number(int &out) {
        std::size_t at = pos;
        std::string_view w;
        if (!word(w)) return false;
        std::string digits(w.substr(w[0] == '+' || w[0] == '-'));
        bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
        if (ok && w[0] == '-') digits.insert(0, 1, '-');
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        if (ok && r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return true;
        pos = at;
        return false;
    }
};

// Random texts built to cross the tokenizer's 64-byte blocks and its
// eight-byte reads: numbers of every length, signs, leading zeros, GBK and
// control bytes, words longer than a block or than the blocks listed at a
// time, texts of many such lists, every kind of white space, and files that
// end inside a word. Each text sits in a buffer of its exact size, so that
// the sanitizers see any read past its end. Every kind of white-byte mask
// that this CPU runs gives the same answers.
TEST(Words, SameAnswersAsAByteAtATime) {
    std::mt19937 rng(20261222);
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    const char *const white = " \t\n\v\f\r";
    const Isa &chosen = isa();
    const auto kinds = usable_isas();
    for (int round = 0; round < 3000; ++round) {
        const Isa &kind = *kinds[(std::size_t)round % kinds.size()];
        use_isa(kind);
        SCOPED_TRACE(kind.name);
        std::string text;
        int pieces = pick(10) ? pick(40) : 500 + pick(1000);
        for (int i = 0; i < pieces; ++i) {
            switch (pick(9)) {
            case 0: text += std::string(1 + pick(12), '9'); break;
            case 1: text += std::to_string(rng() % 100000000); break;
            case 2: text += std::string(pick(3), '0') + std::to_string((int)rng()); break;
            case 3: text += "+-"[pick(2)] + std::to_string(rng() % 3000000000U); break;
            case 4: text += "课程\x01\x7f"; break;
            case 5: text += std::string(50 + pick(150), 'a' + pick(26)); break;
            case 6: text += std::to_string(pick(10)) + "x"; break;
            case 7: text += std::string(pick(20) ? 1 + pick(3) : 2000 + pick(3000), 'b'); break;
            default: text += std::string(1 + pick(3), white[pick(6)]); break;
            }
            if (pick(4)) text += white[pick(6)];
        }
        auto bytes = std::make_unique<char[]>(text.size());
        std::memcpy(bytes.get(), text.data(), text.size());
        std::string_view view(bytes.get(), text.size());
        Words fast{view};
        PlainWords plain{view};
        for (int step = 0;; ++step) {
            SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step));
            int a = -1, b = -2;
            std::string_view x, y;
            if (pick(2)) {
                bool got = fast.number(a);
                ASSERT_EQ(got, plain.number(b)) << text;
                if (got) {
                    ASSERT_EQ(a, b) << text;
                }
            }
            bool got = fast.word(x);
            ASSERT_EQ(got, plain.word(y)) << text;
            if (!got) break;
            ASSERT_EQ(x.data(), y.data()) << text;
            ASSERT_EQ(x.size(), y.size()) << text;
        }
        EXPECT_FALSE(fast.more());
    }
    use_isa(chosen);
}


namespace {
int runs = 0;
void second_screen() {
    ++runs;
    go(end_program);
}
void first_screen() {
    ++runs;
    go(second_screen);
}
void names_nothing() {}
}  // namespace

TEST(ScreenLoop, RunsEachNamedScreenUntilTheWayOut) {
    runs = 0;
    EXPECT_EQ(run_screens(first_screen), 0);
    EXPECT_EQ(runs, 2);
}

TEST(ScreenLoop, AScreenThatNamesNoneIsALoudInternalError) {
    EXPECT_EXIT(run_screens(names_nothing), ::testing::ExitedWithCode(70),
                "internal error: a screen named no screen to go on to");
}

// GBK text is named UTF-8 only when every byte above 0x7F is part of
// well-formed UTF-8; the line is that of the first such byte.
TEST(Utf8, LooksLikeUtf8OnlyWhenEveryHighByteIsWellFormed) {
    auto bytes = [](std::u8string_view s) { return std::string(s.begin(), s.end()); };
    struct Case {
        std::string text;
        int line;
    } cases[] = {
        {"501\npw\nabc\n", 0},
        {"501\npw\n张三\n李四\n", 0},  // GBK
        {bytes(u8"501\npw\n张三\n"), 3},
        {bytes(u8"501\npw\n张三\n") + "\xD5\xC5\n", 0},  // and a GBK name after it
        {"\xC0\xAF\n", 0},          // an overlong '/'
        {"\xED\xA0\x80\n", 0},      // a surrogate
        {"x\n\xE5\xBC", 0},          // cut short
        {"\n\n\xC3\xA9\n", 3},
    };
    for (const auto &c : cases) EXPECT_EQ(looks_like_utf8(c.text), c.line) << c.text;
}

#ifndef _WIN32
// The encoding of a locale: the system's own word for one it has (C.UTF-8
// is everywhere), the name's for one it lacks, as an SSH client may send.
TEST(LocaleEncoding, FromTheLocaleOrItsName) {
    const struct {
        const char *lang, *encoding;
    } cases[] = {
        {"C.UTF-8", "UTF-8"},         {"C", "UTF-8"},           {"xx_XX.GBK", "GBK"},
        {"xx_XX.gb2312", "GBK"},      {"xx_XX.GB18030", "GBK"}, {"xx_XX.UTF-8@euro", "UTF-8"},
        {"xx_XX.utf8", "UTF-8"},      {"xx_XX", "UTF-8"},       {"xx_XX.ISO-8859-1", "ISO-8859-1"},
    };
    const char *was = std::getenv("LC_ALL");
    const std::string saved = was ? was : "";
    for (const auto &c : cases) {
        setenv("LC_ALL", c.lang, 1);
        EXPECT_EQ(locale_encoding(), c.encoding) << c.lang;
    }
    if (was) setenv("LC_ALL", saved.c_str(), 1); else unsetenv("LC_ALL");
}
#endif

// A journal line: the time to the microsecond in UTC, the fields in UTF-8
// with every control replaced, and read back as written; a torn last line,
// the header and a line of another shape are passed over.
TEST(Journal, LinesAreWrittenAndReadBack) {
    const long long at = 1799571600123456LL;  // 2027-01-10 09:00:00.123456 UTC
    const std::string line = journal::line_at({journal::Event::Drop, "20240001", "105", journal::Outcome::Done}, at);
    const journal::Origin &o = journal::origin();
    EXPECT_EQ(line, "2027-01-10T09:00:00.123456Z\tdrop\t20240001\t105\tdone\t" + o.from + "\t" + o.user + "\n");
    EXPECT_EQ(journal::line_at({journal::Event::AddCourse, "", "007", journal::Outcome::Held}, 0).substr(0, 50),
              "1970-01-01T00:00:00.000000Z\tadd-course\t-\t007\theld\t");
#ifndef _WIN32
    // --journal's table: the same time in local time (eight hours east here).
    const char *zone = std::getenv("TZ");
    const std::string was = zone ? zone : "";
    setenv("TZ", "CST-8", 1);
    tzset();
    EXPECT_EQ(journal::time_text(at, false), "2027-01-10 17:00:00.123456");
    if (zone) setenv("TZ", was.c_str(), 1); else unsetenv("TZ");
    tzset();
#endif
    // Typed text as a sign-in might take it: GBK to UTF-8, controls and tabs replaced, "-" kept apart from none.
    EXPECT_EQ(journal::field("王\t1\n"), "\xe7\x8e\x8b?1?");
    EXPECT_EQ(journal::field("-"), "?");
    EXPECT_EQ(journal::field(""), "-");

    journal::Line l;
    ASSERT_TRUE(journal::parse_line(line.substr(0, line.size() - 1), l));
    EXPECT_EQ(l.at, "2027-01-10T09:00:00.123456Z");
    EXPECT_EQ(l.event, "drop");
    EXPECT_EQ(l.account, "20240001");
    EXPECT_EQ(l.course, "105");
    EXPECT_EQ(l.outcome, "done");

    const std::string text = std::string(journal::header) + "\n" + line + "not a line\n" + line + line.substr(0, 30);
    journal::Read r = journal::read_text(text);
    EXPECT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.torn, 5u);
    EXPECT_EQ(r.bad, std::vector<std::size_t>{3});
    EXPECT_EQ(journal::read_text(line).torn, 0u);
    EXPECT_EQ(journal::read_text(line + "\r\n").lines.size(), 1u);  // a CR LF line, as Notepad saves it
}
