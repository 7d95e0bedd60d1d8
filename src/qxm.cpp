// The program: all of it is in the library that the tests link too.
#include "screens.h"

int main(int argc, char **argv) { return start(argc, argv); }
