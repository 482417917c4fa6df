// The command line of both programs: which operation, on what, and the usage banner; and
// the whole run, which each system's entry point calls: main here, wmain on Windows.
#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "file.h"
#include "merge.h"
#include "program_display.h"
#include "report.h"
#include "signals.h"
#include "size.h"
#include "split.h"

namespace {

void print_help(const char* shown_name) {
  std::printf(
      "Quarmel %s - split a file into numbered pieces, or join them back\n"
      "Usage: %s -s <file> <size> | -j <file>.001 | -J <file>.001\n"
      "\n"
      "  -s  cut <file> into pieces of <size>: a number and M, K or B (MiB, KiB, bytes)\n"
      "\n"
      "  -j  join <file>.001, <file>.002, ... (or .000, ...) back into <file>\n"
      "      in the current directory; -J replaces an existing <file>\n"
      "\n"
      "Examples: %s -s hugefile.bin 15M\n"
      "          %s -j hugefile.bin.001\n"
      "\n",
      QUARMEL_VERSION, shown_name, shown_name, shown_name);
}

void print_version() {
  std::printf("%.*s %s\n", static_cast<int>(program_name().size()), program_name().data(),
              QUARMEL_VERSION);
  std::fputs(QUARMEL_COPYRIGHT
             "\n"
             "License MIT: <https://opensource.org/license/mit>.\n"
             "This is free software: you are free to change and redistribute it.\n"
             "There is NO WARRANTY, to the extent permitted by law.\n",
             stdout);
}

// The size a size text was likely meant as, where there is one, after what standard output
// holds.
void hint_size(const std::optional<std::string>& meant) {
  if (!meant) return;
  flush_standard_output();
  const std::string line = "hint: " + *meant + "\n";
  std::fputs(line.c_str(), stderr);
}

// The answers a user asks for by name, alone on the command line; nothing when the command
// line asks for none of them.
std::optional<int> answer_request(int argc, char** argv, const char* shown_name) {
  if (argc != 2) return std::nullopt;
  const std::string_view request = argv[1];
  if (request == "--help" || request == "-h") {
    print_help(shown_name);
    return 0;
  }
  if (request == "--version") {
    print_version();
    return 0;
  }
  return std::nullopt;
}

int run_command_line(int argc, char** argv) {
  const std::string shown_text =
      name_on_output(argc > 0 && argv[0] != nullptr ? argv[0] : "quarmel");
  const char* shown_name = shown_text.c_str();
  if (const std::optional<int> answered = answer_request(argc, argv, shown_name)) {
    return *answered;
  }
  if (argc < 3) {
    print_help(shown_name);
    return 1;
  }
  const std::string_view option = argv[1];
  if (option == "-s") {
    if (argc != 4) {
      print_help(shown_name);
      return 1;
    }
    const std::optional<std::uint64_t> piece_size = piece_size_from_text(argv[3]);
    if (!piece_size) {
      std::fputs("Please specify the size correctly!\n\n", stdout);
      print_help(shown_name);
      hint_size(size_meant_without_unit(argv[3]));
      return 1;
    }
    if (size_text_has_more_than_digits(argv[3])) {
      std::fprintf(stderr,
                   "warning: %s is read as %llu bytes: a size is digits and one unit letter\n",
                   argv[3], static_cast<unsigned long long>(*piece_size));
      hint_size(size_meant_in_bytes(argv[3], *piece_size));
    }
    return split_files(argv[2], *piece_size, program_separators(),
                       program_display(operation::split));
  }
  if (option == "-j" || option == "-J") {
    if (argc != 3) {
      print_help(shown_name);
      return 1;
    }
    return merge(argv[2], option == "-J", program_separators(), program_display(operation::join));
  }
  std::fputs("Whatcha wanna do?\n", stdout);
  print_help(shown_name);
  return 1;
}

// What was printed but could not reach standard output makes the run a failure.
int with_standard_output_checked(int status) {
  flush_standard_output();
  if (std::ferror(stdout) == 0) return status;
  if (first_standard_output_error() != 0) errno = first_standard_output_error();
  std::perror("error writing standard output");
  return 1;
}

}  // namespace

// Runs the command line `argv` (names in the system's own bytes: UTF-8 on Windows) and
// returns the exit status.
int run_program(int argc, char** argv) {
  // Before anything is opened: a closed standard stream must not hand its descriptor to a
  // data file, which the messages would then be written into.
  if (!fill_standard_descriptors()) {
    std::perror("/dev/null");
    return 1;
  }
  install_signal_handlers();
  try {
    return with_standard_output_checked(run_command_line(argc, argv));
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fputs("Not enough memory to go on!\n", stderr);
    return 1;
  }
}

#ifndef _WIN32
// The arguments are already the bytes of the names.
int main(int argc, char** argv) {
  return run_program(argc, argv);
}
#endif
