// The screens. Each draws itself, reads keys or lines and names the screen
// that runs next with go(); run_screens runs them one after another.
#pragma once

using Screen = void (*)();
void go(Screen next);  // names the screen that runs when this one returns
// Runs screens from `first` until one names end_program; a screen that
// names none is an internal error, which ends the program loudly.
int run_screens(Screen first);
void end_program();    // names no screen: the way out

// main_menu.cpp
void welcome();        // the welcome banner, then the main menu
void menu();           // the main menu
void farewell();       // the farewell banner, then the end
[[noreturn]] void left_alone();  // within a key read left alone for the idle limit: the farewell and why, the end
// student.cpp and admin.cpp: accounts
void User();           // the account menu
void zhuxiao();        // sign out
void txt();            // the user manual
void Register();       // registration
void Signin();         // student sign-in
void Find();           // password recovery
// admin.cpp: the administrator
void Admin();          // administrator login
void Adminstration();  // administrator menu
void Add();            // add a course
void Change();         // change a course
// look.cpp: queries
void Look();           // the query menu
void look();           // all courses
void bianhao();        // query by course number
void natrue();         // query by nature
void score();          // query by credit
// choise.cpp: selections
void Choise();         // the selection menu
void had();            // my courses
void choise();         // select a course
void quit();           // drop a course
