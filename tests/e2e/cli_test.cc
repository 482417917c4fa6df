// The command line of both programs: the banner, the complaints and their statuses.
#include <gtest/gtest.h>

#include "support/run.h"

namespace {

// One refused command line. Standard output must be the complaint directly followed by the banner,
// and standard error must equal the hint, which stays empty in the rows that leave it out.
struct cli_case {
  std::vector<std::string> arguments;
  std::string complaint;  // printed before the banner
  std::string hint = "";  // on standard error, the size a size text was likely meant as
};

TEST(CommandLine, UnusableArgumentsPrintTheBannerAndFail) {
  // No argument, a lone one, or a known option with the wrong number of arguments gets the banner
  // alone; an unknown option with something after it gets the question first, which is why --help
  // is refused that way once a file follows. Hints convert to M by 1024: 15G is 15 * 1024 =
  // 15360M, above 4095M, so FAT is named, while 3g is 3072M, which fits, so it is not.
  const cli_case cases[] = {
      {{}, ""},
      {{"-s"}, ""},
      {{"-j"}, ""},
      {{"-J"}, ""},
      {{"anything"}, ""},
      {{"-s", "file"}, ""},
      {{"-s", "file", "15M", "extra"}, ""},
      {{"-j", "file.001", "extra"}, ""},
      {{"-J", "file.001", "extra"}, ""},
      {{"-x", "file"}, "Whatcha wanna do?\n"},
      {{"-S", "file", "15M"}, "Whatcha wanna do?\n"},
      {{"--split", "file"}, "Whatcha wanna do?\n"},
      {{"s", "file"}, "Whatcha wanna do?\n"},
      {{"-s ", "file", "15M"}, "Whatcha wanna do?\n"},
      {{"-s", "file", "15"},
       "Please specify the size correctly!\n\n",
       "hint: 15 has no unit: 15b, 15k or 15M\n"},
      {{"-s", "file", "15G"},
       "Please specify the size correctly!\n\n",
       "hint: 15G is 15360M; FAT holds at most 4095M in a file\n"},
      {{"-s", "file", "4G"},
       "Please specify the size correctly!\n\n",
       "hint: 4G is 4096M; FAT holds at most 4095M in a file\n"},
      {{"-s", "file", "3g"}, "Please specify the size correctly!\n\n", "hint: 3g is 3072M\n"},
      {{"-s", "file", "2T"},
       "Please specify the size correctly!\n\n",
       "hint: 2T is 2097152M; FAT holds at most 4095M in a file\n"},
      {{"-s", "file", "1.5G"}, "Please specify the size correctly!\n\n"},
      {{"-s", "file", "15X"}, "Please specify the size correctly!\n\n"},
      {{"-s", "file", "15M "}, "Please specify the size correctly!\n\n"},
      {{"-s", "file", ""}, "Please specify the size correctly!\n\n"},
      // The requests for help and the version stand alone, and exactly so.
      {{"-H"}, ""},
      {{"-help"}, ""},
      {{"--HELP"}, ""},
      {{"--versio"}, ""},
      {{"-v"}, ""},
      {{"--help", "file"}, "Whatcha wanna do?\n"},
      {{"-h", "file"}, "Whatcha wanna do?\n"},
      {{"--version", "file"}, "Whatcha wanna do?\n"},
      {{"-s", "--help"}, ""},
  };
  for (const std::string& program : both_programs) {
    for (const cli_case& c : cases) {
      scratch_directory dir;
      // The input exists, so that a refusal comes from the arguments and not from a file that
      // cannot be found.
      write_file(dir / "file", "some bytes to split");
      const run_result result = run(program, c.arguments, {.directory = dir.path()});
      const std::string shown = testing::PrintToString(c.arguments);
      EXPECT_EQ(result.out, c.complaint + banner(program)) << program << ' ' << shown;
      EXPECT_EQ(result.err, c.hint) << shown;
      EXPECT_EQ(result.status, 1) << shown;
      // Only the input written above may be there: a piece or merged file left by a refused run
      // would raise the count.
      EXPECT_EQ(tree(dir.path()).size(), 1u) << "nothing may be created: " << shown;
    }
  }
}

// After its name and version, --version gives the copyright and the licence, as GNU tools do.
TEST(CommandLine, HelpAndVersionAnswerOnStandardOutputAndSucceed) {
  // The first of each pair is what is run and what the banner shows, the second is the bare name
  // that opens the version text.
  const std::pair<std::string, std::string> programs[] = {{quarmel, "quarmel"},
                                                          {quarmex, "quarmex"}};
  for (const auto& [program, own_name] : programs) {
    std::string version = own_name;
    // The version is joined to its neighbours as adjacent literals, so QUARMEL_VERSION must be
    // defined as a quoted string.
    version.append(" " QUARMEL_VERSION "\n").append(version_notice);
    const std::pair<std::string, std::string> rows[] = {
        {"--help", banner(program)},
        {"-h", banner(program)},
        {"--version", version},
    };
    for (const auto& [request, answer] : rows) {
      scratch_directory dir;
      const run_result result = run(program, {request}, {.directory = dir.path()});
      EXPECT_EQ(result.out, answer) << program << ' ' << request;
      EXPECT_EQ(result.err, "") << program << ' ' << request;
      EXPECT_EQ(result.status, 0) << program << ' ' << request;
      EXPECT_TRUE(tree(dir.path()).empty()) << program << ' ' << request;
    }
  }
}

TEST(CommandLine, BannerShowsTheProgramNameAsGiven) {
  // A program name is printed as received, never interpreted as a format.
  const std::string odd_name = "./%s%n%x quarmel";
  scratch_directory dir;
  // The copy lies in the directory the program is then run in, where the leading ./ finds it.
  // Taken as a format, %s and %x would read arguments that were not passed, and %n would write
  // through one.
  std::filesystem::copy_file(quarmex, dir / odd_name);
  const run_result result = run(odd_name, {}, {.directory = dir.path()});
  EXPECT_EQ(result.out, banner(odd_name));
  EXPECT_EQ(result.status, 1);
}

}  // namespace
