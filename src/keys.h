// The console's key codes, as getch gives them and the terminal backends
// make them: a special key comes as a prefix, then its own code.
#pragma once

enum KeyCode {
    KEY_FUNCTION = 0,   // prefix of F1-F10
    KEY_BACKSPACE = 8,
    KEY_ENTER = 13,
    KEY_ESCAPE = 27,
    KEY_EXTENDED = 224,  // prefix of the arrows, Home, End, Insert, Delete, Page Up/Down, F11, F12
    KEY_LEFT = 75,
    KEY_RIGHT = 77,
};
