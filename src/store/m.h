// The three records and their lists, and the login state. The stores that
// fill the lists are in stores.h, the screens in screens.h, the console and
// the screen idioms in console.h. Every string in the program is GBK (the
// build sets -fexec-charset=GBK).
#pragma once
#include <string_view>

// ---- records and lists -------------------------------------------------

// The texts of a record are views into its store's copy of the file (or
// into texts that the store keeps for edits), valid until the next load.
struct CLASS {
    int num = 0;
    std::string_view name, nature;
    int alltime = 0, classtime = 0, practicetime = 0, score = 0;
    std::string_view time;
    CLASS *n = nullptr;
};

struct USER {
    int zhanghao = 0;
    std::string_view mima, name;
    USER *next = nullptr;
};

struct CHOISE {
    int zhanghao = 0;
    int num = 0;
    CHOISE *N = nullptr;
};

// Each list: head, cursor, tail. A list holds every record of its file
// (read, Read, READ), or only those a student's screen asked for: the
// courses of some numbers (courses_of), one account (zhanghaocmp), one
// account's selections (selections_of); screens pick theirs from it and
// never take it for the whole file. The records, and so every pointer into a
// list, last only until the store's next load: a cursor means something
// right after the lookup that set it, inside the screen that called the
// lookup, and nowhere else. Walks use pointers of their own. The one list
// handed from one screen to the next is the catalogue that the query menu
// loads for the all-courses screen (Look to look).
extern CLASS *h, *t, *p;        // courses: t is left by bianhaocmp
extern USER *head, *temp, *P;   // accounts: temp is left by zhanghaocmp
extern CHOISE *H, *T, *Q;       // selections: T is left by classcmp

// ---- login state -------------------------------------------------------

enum Login { NOBODY = 0, STUDENT = 1, ADMINISTRATOR = 2 };
extern int denglu;    // who is signed in: a Login
extern int zhanghao;  // the signed-in student's account number
