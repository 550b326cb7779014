// Child processes, shell and AppleScript quoting, messages, and the administrator shells.
#include "tunnel/process.h"

#include <gtest/gtest.h>

#include "scripted_runner.h"

namespace qy {
namespace {

using test::Args;

// Checks how child processes are started and what comes back from them, how text is quoted for the
// shell and for AppleScript, and how administrator commands are put together. The tests of run
// start real programs, and the sq tests use run to let a real shell undo the quoting. Most
// administrator tests use a ScriptedRunner instead, which records each argument list in calls and
// answers through respond, so no password dialog appears. Its respond and isRoot have to be set
// before the call they are meant to affect.
TEST(Run, StartsNothingForAnEmptyList) {
  const Outcome outcome = run({});
  EXPECT_EQ(outcome.code, -1);
  EXPECT_EQ(outcome.output, "");
}

TEST(Run, ReportsFailuresToStartAndSignalsAsMinusOne) {
  struct Case {
    Args args;
    const char* why;
  };
  // An exit status of 127 is what shells use for a command not found, so run folds it into -1 even
  // when the program chose it; callers cannot tell the two apart.
  const Case cases[] = {
      {{"/nonexistent/quillory-tool"}, "a path that does not exist"},
      {{"quillory-no-such-tool-anywhere"}, "a name the search path does not hold"},
      {{"/bin/sh", "-c", "exit 127"}, "a program that exits 127 by itself"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, "a program ended by a signal"},
      {{"/bin/sh", "-c", "kill -KILL $$"}, "a program killed outright"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.code, -1) << c.why;
    EXPECT_EQ(outcome.output, "") << c.why;
  }
}

TEST(Run, CapturesStandardOutputAndErrorInOrderWithTheExitStatus) {
  // The err line between the two others shows that both streams are captured as one sequence;
  // collecting them apart would lose the order.
  const Outcome outcome = run({"/bin/sh", "-c", "echo out; echo err >&2; echo again; exit 3"});
  EXPECT_EQ(outcome.code, 3);
  EXPECT_EQ(outcome.output, "out\nerr\nagain\n");
  EXPECT_EQ(run({"sh", "-c", "exit 0"}).code, 0) << "a bare name is looked up in PATH";
  EXPECT_EQ(run({"/bin/sh", "-c", "exit 255"}).code, 255);
  // 126 has to survive as it is, because asAdminLinux uses it to recognise a dismissed dialog.
  EXPECT_EQ(run({"/bin/sh", "-c", "exit 126"}).code, 126);
}

TEST(Run, PassesEveryArgumentAsItStands) {
  // The shell takes the first word after the script as $0 and the rest as $@, and printf repeats
  // its format for each. The empty argument must show up as [], not vanish.
  const Outcome outcome = run({"/bin/sh", "-c", "printf '[%s]' \"$0\" \"$@\"", "zero", "a b", "", "it's\n$x"});
  EXPECT_EQ(outcome.output, "[zero][a b][][it's\n$x]");
}

TEST(Run, CapturesOutputFarOverOneChunkWhole) {
  const Outcome outcome = run({"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; printf end >&2"});
  ASSERT_EQ(outcome.code, 0);
  ASSERT_EQ(outcome.output.size(), 300003u);
  // The x bytes fill offsets 0 to 299999, so the first other byte is the e of end at 300000. A
  // lost or repeated chunk would move it.
  EXPECT_EQ(outcome.output.find_first_not_of('x'), 300000u);
  EXPECT_EQ(outcome.output.substr(300000), "end");
}

TEST(Run, WaitsForEveryProcessHoldingTheOutput) {
  // A background child keeps the pipe open after the shell has exited.
  const Outcome outcome = run({"/bin/sh", "-c", "(sleep 0.2; echo late) & echo early"});
  // The code is the shell's own, though reading goes on until the background child closes the pipe
  // about 0.2 seconds later.
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.output, "early\nlate\n");
}

TEST(Run, KeepsBinaryBytes) {
  const Outcome outcome = run({"/bin/sh", "-c", "printf 'a\\000b\\377'"});
  // The explicit length of 4 is needed: without it the string would end at the zero byte after a.
  EXPECT_EQ(outcome.output, std::string("a\0b\xff", 4));
}

// The interface's counters and index as /sys shows them to anyone: loopback is always index 1.
TEST(Counters, NameTheInterfaceByItsIndex) {
  ProcessRunner runner;
  const std::optional<Traffic> loopback = runner.counters("lo");
  ASSERT_TRUE(loopback);
  EXPECT_EQ(loopback->index, 1u);
  // As a path, lo/../lo would lead back to lo, so the name itself must be refused, not just looked
  // up.
  for (const char* name : {"", "..", "lo/../lo", "qy-no-such-interface"}) EXPECT_FALSE(runner.counters(name)) << name;
}

TEST(Sq, QuotesAsOneWord) {
  EXPECT_EQ(sq(""), "''");
  EXPECT_EQ(sq("plain"), "'plain'");
  // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote
  // added, and the word opened again.
  EXPECT_EQ(sq("it's"), "'it'\\''s'");
  EXPECT_EQ(sq("a\nb"), "'a\nb'");
}

TEST(Sq, RoundTripsThroughTheShell) {
  const std::string texts[] = {
      "",
      "plain",
      "'",
      "''",
      "it's",
      "'leading and trailing'",
      "back\\slash \\\\ \\'",
      "new\nline\n",
      "\n\n",
      "two  spaces and\ttab",
      "$HOME ${HOME} `id` $(id) \"dq\" * ? [a] ~ ; & | < > # !",
      "/Users/o'brien/Library/Application Support/Quillory/quillory.conf",
  };
  for (const std::string& text : texts) {
    // The output is read directly and not through $( ), which would strip the trailing newlines
    // some of these texts end with.
    const Outcome outcome = run({"/bin/sh", "-c", "printf %s " + sq(text)});
    EXPECT_EQ(outcome.output, text) << sq(text);
    // The word stays one argument among others.
    const Outcome counted = run({"/bin/sh", "-c", "set -- x " + sq(text) + " y; printf %s \"$#:$2\""});
    // Three arguments are counted: x, the text and y. For the empty text only this check can fail,
    // since printf prints nothing whether or not the word is there.
    EXPECT_EQ(counted.output, "3:" + text) << sq(text);
  }
}

TEST(As, EscapesBackslashesAndDoubleQuotesOnly) {
  EXPECT_EQ(as(""), "\"\"");
  EXPECT_EQ(as("a\\b"), "\"a\\\\b\"");
  EXPECT_EQ(as("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(as("it's\n$x\t"), "\"it's\n$x\t\"");
  // A backslash and a quote become two backslashes and an escaped quote. Escaping quotes first and
  // backslashes afterwards would double the backslash just added.
  EXPECT_EQ(as("\\\""), "\"\\\\\\\"\"");
}

TEST(FirstLine, GivesTheFirstLineOrTheStandardMessage) {
  struct Case {
    std::string output;
    std::string line;
  };
  // Only LF ends a line, so a CR stays, as do spaces. An empty first line gives the standard
  // message even when a second line has text.
  const Case cases[] = {
      {"", "WireGuard did not start the tunnel"},
      {"\n", "WireGuard did not start the tunnel"},
      {"\nsecond", "WireGuard did not start the tunnel"},
      {"one\ntwo\n", "one"},
      {"only", "only"},
      {"cr\r\nnext", "cr\r"},
      {" spaced \n", " spaced "},
  };
  for (const Case& c : cases) EXPECT_EQ(firstLine(c.output), c.line) << c.output;
}

TEST(AsAdmin, AsksOsascriptWithThePromptAndReturnsItsOutcome) {
  test::ScriptedRunner runner;
  runner.respond = [](const Args&) { return Outcome{1, "execution error: User canceled. (-128)\n"}; };
  const Outcome outcome = asAdmin(runner, "echo \"a\\b\" 'c'");
  ASSERT_EQ(runner.calls.size(), 1u);
  // Two layers meet here: the command is escaped as an AppleScript string, so its double quotes
  // and backslash gain a backslash each, while the single quotes stay for the shell.
  EXPECT_EQ(runner.calls[0],
            (Args{"/usr/bin/osascript", "-e",
                  "do shell script \"echo \\\"a\\\\b\\\" 'c'\" with prompt \"Quillory needs your password to start or "
                  "stop the tunnel.\" with administrator privileges"}));
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.output, "execution error: User canceled. (-128)\n");
}

TEST(AsAdminLinux, RunsTheShellDirectlyAsRootAndThroughPkexecOtherwise) {
  test::ScriptedRunner runner;
  runner.respond = [](const Args&) { return Outcome{0, "done\n"}; };
  runner.isRoot = true;
  EXPECT_EQ(asAdminLinux(runner, "wg-quick up 'x'").output, "done\n");
  runner.isRoot = false;
  EXPECT_EQ(asAdminLinux(runner, "wg-quick up 'x'").code, 0);
  // Asserted before indexing, as calls[1] would not exist if either command had been skipped.
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(runner.calls[0], (Args{"/bin/sh", "-c", "wg-quick up 'x'"}));
  // No terminal prompt: without a graphical agent pkexec fails at once.
  EXPECT_EQ(runner.calls[1], (Args{"/usr/bin/pkexec", "--disable-internal-agent", "/bin/sh", "-c", "wg-quick up 'x'"}));
}

TEST(AsAdminLinux, ReportsADismissedDialogAsUserCanceled) {
  test::ScriptedRunner runner;
  runner.isRoot = false;
  runner.respond = [](const Args&) {
    return Outcome{126, "Error executing command as another user: Request dismissed\n"};
  };
  Outcome outcome = asAdminLinux(runner, "true");
  EXPECT_EQ(outcome.code, 126);
  // The code stays 126 and only the text marks the cancel, with the same words osascript prints in
  // the test above.
  EXPECT_NE(outcome.output.find("User canceled"), std::string::npos);

  // Not authorised (127, seen as -1) or pkexec missing is a plain failure, not a cancel.
  runner.respond = [](const Args&) { return Outcome{-1, "Error executing command as another user: Not authorized\n"}; };
  outcome = asAdminLinux(runner, "true");
  EXPECT_EQ(outcome.output.find("User canceled"), std::string::npos);
  EXPECT_FALSE(noAuthenticationAgent(outcome));

  // The command's own 126 (found but not runnable) is no dismissed dialog.
  runner.respond = [](const Args&) { return Outcome{126, "/bin/sh: 1: wg-quick: Permission denied\n"}; };
  outcome = asAdminLinux(runner, "wg-quick up x");
  // The output must come back unchanged: 126 alone does not mean a cancel, the message has to say
  // so too.
  EXPECT_EQ(outcome.output, "/bin/sh: 1: wg-quick: Permission denied\n");

  // A missing agent also arrives as -1, so only the message separates it from a refusal.
  runner.respond = [](const Args&) {
    return Outcome{-1, "Error executing command as another user: No authentication agent found.\n"};
  };
  outcome = asAdminLinux(runner, "true");
  EXPECT_TRUE(noAuthenticationAgent(outcome));
  EXPECT_EQ(outcome.output.find("User canceled"), std::string::npos);
}

TEST(AsAdminLinux, RunsARealCommandLineAsRoot) {
  test::RealRunnerAs runner(true);
  // The shell removes one layer of quoting, so $HOME is printed literally, and exit 4 shows that
  // the command's own status comes through.
  const Outcome outcome = asAdminLinux(runner, "printf %s " + sq("it's $HOME") + "; exit 4");
  EXPECT_EQ(outcome.code, 4);
  EXPECT_EQ(outcome.output, "it's $HOME");
}

}  // namespace
}  // namespace qy
