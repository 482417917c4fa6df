// The whole run of either program, which each system's entry point calls.
#pragma once

/// Runs the command line `argv` (names in the system's own bytes: UTF-8 on Windows) and
/// returns the exit status.
int run_program(int argc, char** argv);
