// The command layer every tool parses its options with: the option syntax, the refusals
// of a bad command line, and the one mapping of failures to diagnostics and statuses.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Command.hpp"
#include "platform/RunError.hpp"

using namespace hhinc;

namespace {

// --seed has a description, so it takes a value, and a refusal quotes that text, as in "--seed
// needs a whole number". --quiet has an empty one and is a flag that refuses a value. The expected
// outputs below repeat the usage and help texts to the last newline, so a change here must be made
// there too.
const cli::Tool tool{"hhinc-try", "9.9", "usage: hhinc-try [--seed N] [--quiet] DIR\n", "the help\n",
                     {{"--seed", "a whole number"}, {"--quiet", {}}}};

// The program name goes in before any pointer is taken, because the insertion moves the strings
// and would leave earlier pointers dangling. The pointers borrow from args, which lives until the
// return.
cli::CommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "hhinc-try");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return cli::parse_command_line(tool, static_cast<int>(argv.size()), argv.data());
}

// What one call of run_tool left behind. body_ran tells a status the body returned from one
// settled before the body was reached.
struct Ended {
  int status;
  std::string out, err;
  bool body_ran;
};

// Both captures start before run_tool and are read after it, so the texts hold just what that call
// printed. Reading them relies on run_tool turning the body's exceptions into statuses: one that
// escaped would skip the two reads.
Ended run(std::vector<std::string> args, const std::function<int(const cli::CommandLine&)>& body) {
  args.insert(args.begin(), "hhinc-try");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  Ended r{0, {}, {}, false};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.status = cli::run_tool(tool, static_cast<int>(argv.size()), argv.data(), [&](const cli::CommandLine& cl) {
    // Set before the body is called, so a body that throws still counts as having run.
    r.body_ran = true;
    return body(cl);
  });
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

}  // namespace

TEST(CommandLine, SameMeaningInEveryForm) {
  const std::vector<std::vector<std::string>> forms = {
      {"--seed", "7", "d"}, {"--seed=7", "d"}, {"d", "--seed", "7"}, {"d", "--seed=7"}};
  for (const auto& f : forms) {
    const cli::CommandLine cl = parse(f);
    EXPECT_EQ(cl.value("--seed"), "7") << f[0];
    ASSERT_EQ(cl.positional(), std::vector<std::string>{"d"}) << f[0];
    EXPECT_FALSE(cl.has("--quiet"));
  }
  // A value may start with a dash; a lone dash is an argument; options keep their order.
  const cli::CommandLine cl = parse({"--quiet", "--seed", "-3", "-", "x=y"});
  // The word after --seed is taken as its value whatever it starts with, so -3 is not looked up as
  // an option.
  EXPECT_EQ(cl.value("--seed"), "-3");
  EXPECT_EQ(cl.positional(), (std::vector<std::string>{"-", "x=y"}));
  // Stops the test here if the count is wrong, since the next lines index both entries.
  ASSERT_EQ(cl.options().size(), 2u);
  EXPECT_EQ(cl.options()[0].first, "--quiet");
  EXPECT_EQ(cl.options()[1], (std::pair<std::string, std::string>{"--seed", "-3"}));
  EXPECT_TRUE(parse({"-h"}).help());
}

TEST(CommandLine, BadCommandLinesAreUsageErrors) {
  // says is the whole message, compared for equality. A repeat is caught across the two spellings,
  // --seed=1 and --seed 2, and an empty value after the equals sign counts as a missing one.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"-x", "d"}, "unknown option -x"},
      {{"--seed=1", "d", "--seed", "2"}, "--seed given twice"},
      {{"--quiet", "--quiet"}, "--quiet given twice"},
      {{"--version", "--version"}, "--version given twice"},
      {{"d", "--seed"}, "--seed needs a whole number"},
      {{"--seed="}, "--seed needs a whole number"},
      {{"--quiet=yes"}, "--quiet takes no value"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.args);
      // Reached when parse returns normally. It records the failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << c.says << ": accepted";
    } catch (const cli::UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.says);
      EXPECT_EQ(e.status(), cli::exit_status::usage);
    }
  }
}

// Every failure is mapped in one place: the diagnostic's form and the status it carries.
TEST(RunTool, EachFailureBecomesItsDiagnosticAndStatus) {
  // The lambdas that just throw need the explicit int return type: without it the type would be
  // deduced as void and would not convert to this std::function. A usage error adds the usage text
  // to its message, while a RunError is printed without the tool's name in front.
  const struct {
    const char* name;
    std::function<int(const cli::CommandLine&)> body;
    int status;
    std::string err;
  } cases[] = {
      {"usage", [](const cli::CommandLine&) -> int { throw cli::UsageError("no DIR"); }, 2,
       "hhinc-try: no DIR\nusage: hhinc-try [--seed N] [--quiet] DIR\n"},
      {"tool's own status", [](const cli::CommandLine&) -> int { throw cli::CommandError(6, "the panel changed"); }, 6,
       "hhinc-try: the panel changed\n"},
      {"run error as it is", [](const cli::CommandLine&) -> int { throw RunError(29, "hhinc: error 29: file not found"); },
       29, "hhinc: error 29: file not found\n"},
      {"out of memory", [](const cli::CommandLine&) -> int { throw std::bad_alloc(); }, 70,
       "hhinc-try: error 70: out of memory\n"},
      {"anything else", [](const cli::CommandLine&) -> int { throw std::logic_error("broken"); }, 1,
       "hhinc-try: broken\n"},
      {"the body's own status", [](const cli::CommandLine&) { return 4; }, 4, ""},
  };
  for (const auto& c : cases) {
    // The lone argument makes a valid command line, so each outcome comes from the body and not
    // from parsing.
    const Ended r = run({"d"}, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST(RunTool, HelpAndVersionBeforeTheBodyButAfterTheWholeLineIsChecked) {
  const auto body = [](const cli::CommandLine&) { return 0; };
  Ended r = run({"--help", "d"}, body);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "the help\n");
  EXPECT_FALSE(r.body_ran);
  r = run({"--version"}, body);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hhinc-try 9.9\n");
  EXPECT_FALSE(r.body_ran);
  // --help comes first, yet the unknown option after it decides the result: status 2 and no help
  // text on standard output.
  r = run({"--help", "--bogus"}, body);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // rfind with position 0 can match just at the start, so this is a prefix test. The rest of the
  // usage line is left open.
  EXPECT_EQ(r.err.rfind("hhinc-try: unknown option --bogus\nusage: hhinc-try", 0), 0u) << r.err;
  EXPECT_FALSE(r.body_ran);
}
