// A fresh working folder for a test, removed afterwards.
#pragma once
#include <filesystem>
#include <random>
#include <string>

struct TempDir {
    std::filesystem::path old, dir;
    TempDir() {
        old = std::filesystem::current_path();
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() / ("qxm-unit-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
    }
    ~TempDir() {
        std::filesystem::current_path(old);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

#include <fstream>
#include <sstream>

// A file's bytes; "<missing>" when it cannot be read.
inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "<missing>";
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The text with CR LF line ends, as Notepad saves it.
inline std::string with_crlf(const std::string &lf) {
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
}

inline void spit(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}
