// Running a program as a user without privileges, such as one who cannot enter a directory
// of mode 0700 or read a file of mode 0600 of someone else. Root passes every such check,
// so a test run as root runs the program as nobody; any other user is unprivileged already.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run.h"

/// Whether the tests run as root, who may give files to any user.
bool tests_run_as_root();

/// The user and group the programs run as in run_unprivileged: nobody and nogroup when the
/// tests run as root, the tests' own otherwise.
uid_t unprivileged_user();
gid_t unprivileged_group();

/// Why run_unprivileged cannot work here, or "" when it can: root needs setpriv for it, and
/// a temporary directory that the user nobody can reach.
std::string why_no_unprivileged_runs();

/// Makes `path` the unprivileged user's, so that the program may write there.
void give_to_unprivileged_user(const std::filesystem::path& path);

/// Runs `program` as the unprivileged user, without any capability; as root with the
/// supplementary groups setpriv's `groups` option gives (such as "--groups=5678"), and
/// with copies of the program and the fault shim where that user cannot reach them.
run_result run_unprivileged(const std::string& program, const std::vector<std::string>& arguments,
                            const run_options& options,
                            const std::string& groups = "--clear-groups");
