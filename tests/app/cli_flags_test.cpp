// The flag parser's argument forms, one table over a set shaped like the
// default command's.
#include "client/app/cli_flags.h"

#include <gtest/gtest.h>

namespace brindlemo::client {
namespace {

// Feeds argument lists to a FlagSet and checks the bound values, the leftover arguments and the
// exact error text. ParseArgs builds a new set for each table row and returns the outcome as a
// Parsed, so no state passes from one row to the next. An empty error there means that parsing
// succeeded. The remaining tests call the usage printer and RemoveFromList directly.
struct Parsed {
  int port = -1;
  bool verbose = false;
  bool help = false;
  std::string env = "live";
  std::string token;
  std::vector<std::string> args;
  std::string error;
};

Parsed ParseArgs(const std::vector<std::string>& argv) {
  Parsed p;
  FlagSet f("prog");
  // The 0 in place of a letter means no short form, which is why the usage text shows blanks where
  // "-v, " stands for verbose.
  f.IntVar(&p.port, "port", 0, -1, "The port where the manager is running.");
  f.BoolVar(&p.verbose, "verbose", 'v', false, "Verbose logging");
  f.BoolVar(&p.help, "help", 'h', false, "Show help message");
  f.StringVar(&p.env, "environment", 'e', "live", "Environment");
  f.MarkHidden("environment");
  f.StringVar(&p.token, "cloud-upload-token", 'c', "", "Token to use for cloud uploads.");
  // The list holds no program name; its first element is already an argument.
  if (auto st = f.Parse(argv); !st.ok()) p.error = st.error().Text();
  p.args = f.Args();
  return p;
}

TEST(FlagSetTest, ArgumentForms) {
  struct Case {
    std::vector<std::string> argv;
    std::string env;
    std::string token;
    bool verbose;
    bool help;
    int port;
    std::vector<std::string> args;
    std::string error;
  };
  // The three short forms "-e local", "-elocal" and "-e=local" must all give "local". A lone "-"
  // is an ordinary argument, while "--" is dropped and ends flag parsing, so the "-v" after it
  // lands in args and verbose stays false.
  const Case cases[] = {
      {{"-e", "local"}, "local", "", false, false, -1, {}, ""},
      {{"-elocal"}, "local", "", false, false, -1, {}, ""},
      {{"-e=local"}, "local", "", false, false, -1, {}, ""},
      {{"--environment=test", "--port", "9"}, "test", "", false, false, 9, {}, ""},
      {{"-vh"}, "live", "", true, true, -1, {}, ""},
      {{"file.txt", "-c", "tok", "more"}, "live", "tok", false, false, -1, {"file.txt", "more"}, ""},
      {{"--verbose=false", "-", "--", "-v"}, "live", "", false, false, -1, {"-", "-v"}, ""},
      {{"--port=x"}, "live", "", false, false, -1, {},
       "invalid argument \"x\" for \"--port\" flag: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {{"-c"}, "live", "", false, false, -1, {}, "flag needs an argument: 'c' in -c"},
      {{"--port"}, "live", "", false, false, -1, {}, "flag needs an argument: --port"},
      {{"-x"}, "live", "", false, false, -1, {}, "unknown shorthand flag: 'x' in -x"},
      {{"---x"}, "live", "", false, false, -1, {}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Parsed p = ParseArgs(c.argv);
    EXPECT_EQ(p.error, c.error);
    // A failed parse is judged by its message alone, so the value columns of the error rows are
    // not compared.
    if (!c.error.empty()) continue;
    EXPECT_EQ(p.env, c.env);
    EXPECT_EQ(p.token, c.token);
    EXPECT_EQ(p.verbose, c.verbose);
    EXPECT_EQ(p.help, c.help);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.args, c.args);
  }
}

TEST(FlagSetTest, UsageListsVisibleFlagsSortedWithNonZeroDefaults) {
  FlagSet f("prog");
  int port;
  bool verbose;
  std::string env;
  f.IntVar(&port, "port", 0, -1, "The port where the manager is running.");
  f.BoolVar(&verbose, "verbose", 'v', false, "Verbose logging");
  f.StringVar(&env, "environment", 'e', "live", "Environment");
  f.MarkHidden("environment");
  // The -1 default is printed and the false one is not. The hidden environment flag is missing
  // although it has a default of "live".
  EXPECT_EQ(f.UsageText(),
            "Usage of prog:\n"
            "      --port int   The port where the manager is running. (default -1)\n"
            "  -v, --verbose    Verbose logging\n");
}

TEST(RemoveFromListTest, RemovesOnlyTheFirstExactMatch) {
  using V = std::vector<std::string>;
  // Only the first "--shutdown" goes; the later one stays in place.
  EXPECT_EQ(RemoveFromList({"p", "--shutdown", "-v", "--shutdown"}, "--shutdown"), (V{"p", "-v", "--shutdown"}));
  EXPECT_EQ(RemoveFromList({"p", "--shutdown=true"}, "--shutdown"), (V{"p", "--shutdown=true"}));
}

}  // namespace
}  // namespace brindlemo::client
