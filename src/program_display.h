// What each program adds to the core: the directory separators of its base names and what
// it shows while an operation runs. The console build and the plain build each define these
// in a file of their own; main hands them to the operation it runs.
#pragma once

#include <string_view>

#include "display.h"

enum class operation { split, join };

/// The program's own name, as --version gives it.
std::string_view program_name();

/// The directory separators of this program's base names.
std::string_view program_separators();

/// What this program shows while `kind` runs.
operation_display program_display(operation kind);
