// Many sessions started together, for the benchmarks of contention.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

// Runs `sessions` processes at once: process i runs `session(i, start,
// send)`, calling `start()` once it is ready (it returns when every process
// is) and `send(sample)` for each figure it measures. The samples are
// appended to `samples`; the result is the seconds from the start to the
// last process's end.
template <class Sample, class Session>
double at_once(int sessions, Session session, std::vector<Sample> &samples) {
    int ready[2], gate[2], results[2];
    if (pipe(ready) || pipe(gate) || pipe(results)) std::abort();
    std::vector<pid_t> pids;
    for (int i = 0; i < sessions; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            auto start = [&] {
                char go = 0;
                if (write(ready[1], &go, 1) != 1) _exit(1);
                close(gate[1]);
                while (read(gate[0], &go, 1) > 0) {
                }
            };
            auto send = [&](const Sample &sm) {
                if (write(results[1], &sm, sizeof sm) != sizeof sm) _exit(1);
            };
            session(i, start, send);
            _exit(0);
        }
        pids.push_back(pid);
    }
    char c;
    for (int i = 0; i < sessions; ++i)
        if (read(ready[0], &c, 1) != 1) std::abort();
    close(results[1]);
    auto begun = std::chrono::steady_clock::now();
    close(gate[1]);  // all go
    Sample sm;
    while (read(results[0], &sm, sizeof sm) == sizeof sm) samples.push_back(sm);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    for (int fd : {ready[0], ready[1], gate[0], results[0]}) close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}
