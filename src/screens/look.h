// The course table, drawn by the query screens and by the my-courses screen.
#pragma once
#include <string>
#include <vector>

#include "store/m.h"

// Draws the table of `rows` on a cleared screen, closing with `closing`.
void course_table(const std::vector<const CLASS *> &rows, const std::string &closing);
