// Hostile names: conversion specifiers, control characters, names made only of separators
// or dots, and names at the system's length limit. Each gets its message or its pieces in
// the current directory, and nothing is written anywhere else.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "support/run.h"
#include "support/terminal.h"

namespace fs = std::filesystem;

namespace {

const std::string data = "0123456789";  // cut into pieces of 4, 4 and 2 bytes

std::string split_report(const std::string& stem) {
  return "Splitting " + stem + " into 3 pieces.\n" + stem + ".001\t\t\t4 bytes\n" + stem +
         ".002\t\t\t4 bytes\n" + stem + ".003\t\t\t2 bytes\n";
}

std::string join_report(const std::string& merged, const std::string& first_piece) {
  return "Creating merged file `" + merged + "`.\nComplete size: 10 in 1 files.\n" +
         "Processing file `" + first_piece + "'...\nDone!\n";
}

// A name that, printed as it is, sets the terminal's title and colour, forges a line and
// clears the screen with an 8-bit control (U+009B, which some terminals take for ESC [).
const std::string evil =
    "evil\x1b]2;PWNED\a\x1b[31m\r\n\xc2\x9b"
    "2Jfake.bin";

// A name of `length` characters, unlike any other in the scratch directory.
std::string long_name(std::size_t length) {
  return std::string(length, 'n');
}

// The scratch directory lies in its own parent: whatever a run leaves outside it is seen.
struct sandbox {
  scratch_directory outer;
  fs::path dir = outer / "cwd";
  sandbox() { fs::create_directory(dir); }
};

TEST(HostileNames, SplitTakesEveryNameAsPlainText) {
  struct row {
    std::string input;   // a file holding `data` is written under this name if it is set
    std::string create;  // the name given on the command line
    std::string out;
    std::string err;
    int status;
    std::vector<std::string> pieces;  // names of the pieces of 4, 4 and 2 bytes
  };
  const std::string limit = long_name(NAME_MAX - 4);  // pieces exactly at the limit
  const std::string beyond = long_name(NAME_MAX - 3);
  // Their display names: the first 10 characters, "..." and the last 17.
  const std::string shown = limit.substr(0, 10) + "..." + limit.substr(limit.size() - 13);
  const std::string limit_report = "Splitting " + limit + " into 3 pieces.\n" + shown +
                                   ".001\t\t\t4 bytes\n" + shown + ".002\t\t\t4 bytes\n" + shown +
                                   ".003\t\t\t2 bytes\n";
  const row rows[] = {
      {"%s%n%x",
       "%s%n%x",
       split_report("%s%n%x"),
       "",
       0,
       {"%s%n%x.001", "%s%n%x.002", "%s%n%x.003"}},
      {"a\nb", "a\nb", split_report("a\nb"), "", 0, {"a\nb.001", "a\nb.002", "a\nb.003"}},
      {"-s", "-s", split_report("-s"), "", 0, {"-s.001", "-s.002", "-s.003"}},
      {limit, limit, limit_report, "", 0, {limit + ".001", limit + ".002", limit + ".003"}},
      {beyond,
       beyond,
       "Splitting " + beyond + " into 3 pieces.\n",
       "error opening output file: File name too long\n",
       1,
       {}},
      {"", long_name(NAME_MAX + 1), "", "error opening input file: File name too long\n", 1, {}},
      {"", "/", "", "error opening input file: Is a directory\n", 1, {}},
      {"", "//", "", "error opening input file: Is a directory\n", 1, {}},
      {"", ".", "", "error opening input file: Is a directory\n", 1, {}},
      {"", "..", "", "error opening input file: Is a directory\n", 1, {}},
      {"", "...", "", "error opening input file: No such file or directory\n", 1, {}},
      {"", "", "", "error opening input file: No such file or directory\n", 1, {}},
  };
  for (const std::string& program : both_programs) {
    for (const row& r : rows) {
      SCOPED_TRACE(program + " -s " + r.create.substr(0, 20));
      sandbox box;
      if (!r.input.empty()) write_file(box.dir / r.input, data);
      auto expected = tree(box.outer.path());
      const std::size_t sizes[] = {4, 4, 2};
      for (std::size_t i = 0; i < r.pieces.size(); ++i) {
        expected["cwd/" + r.pieces[i]] = data.substr(4 * i, sizes[i]);
      }
      const run_result result = run(program, {"-s", r.create, "4b"}, {box.dir});
      EXPECT_EQ(result.out, r.out);
      EXPECT_EQ(result.err, r.err);
      EXPECT_EQ(result.status, r.status);
      EXPECT_TRUE(same_tree(tree(box.outer.path()), expected));
    }
  }
}

TEST(HostileNames, JoinKeepsTheMergedFileInTheCurrentDirectory) {
  struct row {
    std::string piece;  // one piece holding `data`, written in the current directory
    std::string option;
    std::string given;  // the first piece's name on the command line
    std::string out;
    std::string err;
    int status;
    std::string merged;  // the merged file's name, if the join makes one
  };
  const std::string at_limit = long_name(NAME_MAX - 4) + ".001";
  const std::string shown_at_limit = at_limit.substr(0, 10) + "..." + at_limit.substr(238);
  const std::string csi = "a\x9b";  // an 8-bit control, which the progress line shows as "?"
  const row rows[] = {
      {"%s%n%x.001", "-j", "%s%n%x.001", join_report("%s%n%x", "%s%n%x.001"), "", 0, "%s%n%x"},
      {"a\nb.001", "-j", "a\nb.001", join_report("a\nb", "a\nb.001"), "", 0, "a\nb"},
      {csi + ".001", "-j", csi + ".001", join_report(csi, csi + ".001"), "", 0, csi},
      {evil + ".001", "-j", evil + ".001",
       join_report(evil,
                   "evil\x1b]2;PW...\n\xc2\x9b"
                   "2Jfake.bin.001"),
       "", 0, evil},
      {at_limit, "-j", at_limit, join_report(long_name(NAME_MAX - 4), shown_at_limit), "", 0,
       long_name(NAME_MAX - 4)},
      {"", "-j", long_name(NAME_MAX - 3) + ".001",
       "Can't open " + long_name(NAME_MAX - 3) + ".001\n", "", 1, ""},
      // Names whose base name is a directory: refused before anything is written.
      {"...001", "-j", "...001",
       "Creating merged file `..`.\nComplete size: 10 in 1 files.\n.. already exists! "
       "Aborting...\n",
       "", 1, ""},
      {"...001", "-J", "...001",
       "Creating merged file `..`.\nComplete size: 10 in 1 files.\nCould not open \"..\" ",
       "Is a directory\n", 1, ""},
      {"", "-j", "/.001", "Can't open /.001\n", "", 1, ""},
      {"", "-j", "////",
       "Erroneous filename. Please supply the extension.\nMust end with .000 or "
       ".001\n",
       "", 1, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.option + " " + r.given.substr(0, 20));
    sandbox box;
    if (!r.piece.empty()) write_file(box.dir / r.piece, data);
    auto expected = tree(box.outer.path());
    if (!r.merged.empty()) expected["cwd/" + r.merged] = data;
    const run_result result = run(quarmex, {r.option, r.given}, {box.dir});
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.err, r.err);
    EXPECT_EQ(result.status, r.status);
    EXPECT_TRUE(same_tree(tree(box.outer.path()), expected));
  }
}

TEST(HostileNames, KeepTheirBytesThroughAPipe) {
  // Cut by byte where it is shortened, as it always was.
  const std::string piece =
      "evil\x1b]2;PW...\n\xc2\x9b"
      "2Jfake.bin.00";
  for (const std::string& program : both_programs) {
    SCOPED_TRACE(program);
    sandbox box;
    write_file(box.dir / evil, data);
    write_file(box.dir / (evil + ".004"), "");
    const run_result split = run(program, {"-s", evil, "4b"}, {box.dir});
    std::string listed = "Splitting " + evil;
    listed += " into 3 pieces.\n";
    for (const char* line : {"1\t\t\t4 bytes\n", "2\t\t\t4 bytes\n", "3\t\t\t2 bytes\n"}) {
      listed += piece + line;
    }
    EXPECT_EQ(split.out, listed);
    EXPECT_EQ(split.err, "note: removed " + evil + ".004, left from an earlier split\n");
    EXPECT_EQ(split.status, 0);
    const run_result join = run(program, {"-j", evil + ".001"}, {box.dir});
    std::string refused = "Creating merged file `" + evil;
    refused += "`.\nComplete size: 10 in 3 files.\n";
    refused += evil;
    refused += " already exists! Aborting...\n";
    EXPECT_EQ(join.out, refused);
    EXPECT_EQ(join.err, "hint: use -J to replace " + evil + "\n");
    EXPECT_EQ(join.status, 1);
    EXPECT_TRUE(same_tree(
        tree(box.dir),
        {{evil, data}, {evil + ".001", "0123"}, {evil + ".002", "4567"}, {evil + ".003", "89"}}));
  }
}

TEST(HostileNames, ShowOnATerminalWithTheirControlCharactersAsMarks) {
  const std::optional<fs::path> tmux = find_program("tmux");
  if (!tmux) GTEST_SKIP() << "tmux is not on the PATH, so there is no terminal to test on";
  const std::string shown = "evil?]2;PWNED??[31m???2Jfake.bin";
  // Its pieces' names are shortened as they show: cut as printed, the first part would end
  // inside the title's sequence, and the last would keep one mark fewer.
  const std::string piece = "evil?]2;PW...???2Jfake.bin.00";
  const std::string tabs(48 - piece.size() - 1, ' ');  // three tabs, as the terminal shows them
  const auto listed = [&](char number, const char* size) {
    std::string row = piece;
    row += number;
    row += tabs;
    row += size;
    return row;
  };
  for (const std::string& program : both_programs) {
    SCOPED_TRACE(program);
    const scratch_directory dir;
    const std::string command =
        R"sh(n=$(printf 'evil\033]2;PWNED\007\033[31m\r\n\302\2332Jfake.bin')
printf 0123456789 > "$n"; : > "$n.004"
P=)sh" + program +
        R"sh(
$P -s "$n" 4b
$P -j "$n.001" > /dev/null
$P -J "$n.001"
rm "$n.002"; $P -j "$n.001"; $P -j "x$n.001"
[ "$(tmux display -p '#{pane_title}')" = PWNED ] && echo 'title set' || echo 'title kept')sh";
    std::vector<std::string> screen = {
        "Splitting " + shown + " into 3 pieces.", listed('1', "4 bytes"), listed('2', "4 bytes"),
        listed('3', "2 bytes"), "note: removed " + shown + ".004, left from an earlier split",
        // Standard error is the terminal, standard output not.
        "hint: use -J to replace " + shown, "Creating merged file `" + shown + "`.",
        "Complete size: 10 in 3 files."};
    if (program == quarmel) {
      screen.push_back("Processing file `" + piece + "3'... 100% 100%");
    } else {
      for (const char number : {'1', '2', '3'}) {
        screen.push_back("Processing file `" + piece + number + "'...");
      }
    }
    screen.insert(screen.end(), {"Done!", "Missing file `" + shown + ".002' !",
                                 "Can't open x" + shown + ".001", "title kept"});
    const terminal_run result = run_on_terminal(*tmux, dir.path(), command, 100, 30);
    EXPECT_EQ(written_rows(result.screen), screen);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(same_tree(tree(dir.path()),
                          {{evil, data}, {evil + ".001", "0123"}, {evil + ".003", "89"}}));
  }
}

}  // namespace
