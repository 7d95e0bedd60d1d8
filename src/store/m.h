// The three records and their lists, and the login state. The store that
// fills the lists is in store.h, each record's file layout in records.h, the
// screens in screens/. Every string in the program is GBK (the build sets
// -fexec-charset=GBK).
#pragma once
#include <string_view>

// ---- records and lists -------------------------------------------------

// The texts of a record are views into its store's copy of the file (or
// into texts that the store keeps for edits), valid until the next load.
// A course of the catalogue (class.txt).
struct CLASS {
    int num = 0;                // course number
    std::string_view name;      // course name, one word of at most 19 bytes
    std::string_view nature;    // "公共课", "必修课" or "选修课" (as the file has it)
    int alltime = 0;            // total hours: lecture plus lab hours
    int classtime = 0;          // lecture hours
    int practicetime = 0;       // lab (or computer) hours
    int score = 0;              // credit
    std::string_view time;      // start date, dddd.dd
    CLASS *n = nullptr;         // the next course of the list
};

// A student's account (user.txt).
struct USER {
    int zhanghao = 0;           // account number
    std::string_view mima;      // password, as typed
    std::string_view name;      // full name
    USER *next = nullptr;       // the next account of the list
};

// One course a student selected (choise.txt).
struct CHOISE {
    int zhanghao = 0;           // the student's account number
    int num = 0;                // the course's number
    CHOISE *N = nullptr;        // the next selection of the list
};

// The seats of a course (seats.txt): a course it does not list has no limit.
struct SEATS {
    int num = 0;                // course number
    int seats = 0;              // how many students may select it
    SEATS *n = nullptr;         // the next course's seats, where they are linked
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
