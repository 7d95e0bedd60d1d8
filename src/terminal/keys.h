// The console's key codes, as getch gives them and the terminal backends
// make them: a special key comes as a prefix, then its own code.
#pragma once

enum KeyCode {
    KEY_FUNCTION = 0,   // prefix of F1-F10
    KEY_BACKSPACE = 8,
    KEY_ENTER = 13,
    KEY_ESCAPE = 27,
    KEY_EXTENDED = 224,  // prefix of the arrows, Home, End, Insert, Delete, Page Up/Down, F11, F12
    // the second codes
    KEY_F1 = 59,  // F1-F10: 59-68
    KEY_HOME = 71,
    KEY_UP = 72,
    KEY_PAGE_UP = 73,
    KEY_LEFT = 75,
    KEY_RIGHT = 77,
    KEY_END = 79,
    KEY_DOWN = 80,
    KEY_PAGE_DOWN = 81,
    KEY_INSERT = 82,
    KEY_DELETE = 83,
    KEY_F11 = 133,
    KEY_F12 = 134,
};
