// The file backend: the three data files of the current folder. Whoever
// starts the program (or a test, or a benchmark) chooses it with
// use_backend unless qxm.conf names another.
#pragma once
#include <memory>

#include "store/store.h"

std::unique_ptr<Backend> file_backend();
