// Standard streams end to end: closed ones never receive data, and a full standard output
// is a failure.
#include <gtest/gtest.h>

#include "support/run.h"

namespace {

TEST(StandardStreamsOnEveryCopyPath, ClosedOnesNeverReceiveData) {
  struct row {
    const char* description;
    std::string shell_command;  // $0 is the program, run in the directory "work"
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> results;  // the files the run makes in "work"
  };
  const row rows[] = {
      {"a join with standard output closed",
       "exec \"$0\" \"$@\" >&-",
       quarmel,
       {"-j", "../f.001"},
       {"f"}},
      {"a join with all three closed",
       "exec \"$0\" \"$@\" <&- >&- 2>&-",
       quarmex,
       {"-j", "../f.001"},
       {"f"}},
      {"a split with standard input and output closed",
       "exec \"$0\" \"$@\" <&- >&-",
       quarmex,
       {"-s", "../f", "100K"},
       {"f.001", "f.002", "f.003"}},
  };
  const std::string data = random_bytes(300000);
  for (const row& r : rows) {
    scratch_directory dir;
    const auto expected = write_f_and_its_pieces(dir.path(), data, r.results);
    std::vector<std::string> arguments = {"-c", r.shell_command, r.program};
    arguments.insert(arguments.end(), r.arguments.begin(), r.arguments.end());
    const run_result result = run("/bin/sh", arguments, {dir / "work"});
    EXPECT_EQ(result.out, "") << r.description;
    EXPECT_EQ(result.err, "") << r.description;
    EXPECT_EQ(result.status, 0) << r.description;
    EXPECT_TRUE(same_tree(tree(dir.path()), expected)) << r.description;
  }
}

TEST(StandardStreams, AFullStandardOutputIsAFailure) {
  // Nothing is gained if the report a user relies on was lost.
  scratch_directory dir;
  write_file(dir / "file", "0123456789");
  const run_result result =
      run("/bin/sh", {"-c", "\"$0\" -s file 5b > /dev/full", quarmex}, {.directory = dir.path()});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "error writing standard output: No space left on device\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(same_tree(tree(dir.path()),
                        {{"file", "0123456789"}, {"file.001", "01234"}, {"file.002", "56789"}}))
      << "the split itself went through";
}

}  // namespace
