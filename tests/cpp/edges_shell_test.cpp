// Shell command words, edges and related files.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "edges/semantic/shell.h"
#include "edges/semantic/shell_internal.h"
#include "semantic_test_support.h"

namespace quorvel {
namespace {

using semantic_test::fragments;
using semantic_test::Row;
using Words = std::unordered_set<std::string>;

// The sets hold the words standing where a command can start. Keywords such as if and then are
// passed over, yet fi is kept. Leading assignments and sudo are skipped too, but the word right
// after sudo is taken as it is, so "sudo -E greet" yields -E and not greet. Words starting with
// "./" or "$" give nothing. A pipe, "&&", "$(", a backtick or an opening brace starts a new
// command, and the carriage return of a CRLF line must not stick to the last word.
TEST(EdgesShellScan, CommandWords) {
  const struct {
    const char* text;
    Words want;
  } cases[] = {
      {"greet world", {"greet"}},
      {"if greet; then\n  x=$(greet)\nfi", {"greet", "fi"}},
      {"sudo greet\nFOO=1 BAR=2 greet\n  # greet in a comment", {"greet"}},
      {"sudo -E greet\necho greet", {"-E", "echo"}},
      {"./run\n$CMD arg\nls | wc -l && a.b:c_d-e\r\n", {"ls", "wc", "a.b:c_d-e"}},
      {"{ größe; } `tick`", {"größe", "tick"}},
      {"  \n!\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_command_words(c.text), c.want) << c.text;
}

// Without an extension the interpreter line decides: bash and zsh through env pass, python3 does
// not. The name .bashrc is enough with no such line, and notes.txt fails despite one, so the
// extension has its say first.
TEST(EdgesShellScan, BashScripts) {
  EXPECT_TRUE(is_bash_script("bin/deploy", "#!/bin/bash\necho"));
  EXPECT_TRUE(is_bash_script("bin/deploy", "#!/usr/bin/env zsh\n"));
  EXPECT_TRUE(is_bash_script("home/.bashrc", "alias x=y"));
  EXPECT_FALSE(is_bash_script("bin/deploy", "#!/usr/bin/env python3\n"));
  EXPECT_FALSE(is_bash_script("notes.txt", "#!/bin/bash\n"));
}

// Makes a row that can be the target of a call, since calls are matched against the label of a
// function fragment. The parameter order differs from that of Row, where the text comes second and
// the label sixth; mixing up these strings would still compile.
Row function(std::string path, std::string label, std::string text, uint32_t start) {
  return {std::move(path), std::move(text), start, 0, 0, std::move(label), FragmentKind::Function};
}

TEST(EdgesShellBuild, FileReferences) {
  const EdgeMap edges = ShellEdgeBuilder().build(
      fragments({
          {"main.sh",
           "#!/bin/sh\nsource lib/common.sh\n# source old.sh\nbash deploy.sh\npython3 tools/gen.py\n./build.sh\n"
           "# run ./setup.sh first\nssh prod-host"},
          {"lib/common.sh", "x=1"},
          {"old.sh", "x=1"},
          {"deploy.sh", "x=1"},
          {"tools/gen.py", "x = 1"},
          {"build.sh", "x=1"},
          {"setup.sh", "x=1"},
          {"prod-host", "x=1"},
          {"bin/tool", "#!/bin/bash\nsource lib/common.sh"},
          {"quoted.sh", ". \"$DIR/lib/common.sh\""},
          {"bin/plain", "#!/usr/bin/python3\nsource lib/common.sh"},
          {"RUN.ZSH", "source lib/common.sh"},
      }),
      std::nullopt);
  // A sourced file weighs 0.6 and a run one 0.5, and the reverse edge carries 0.35 of that: 0.21
  // and 0.175. A commented source line gives no edge, while a "./" path in a comment does, as for
  // setup.sh. The host name after ssh links to the file of the same name. The interpreter line of
  // bin/plain is Python, so its source line is not read, and RUN.ZSH shows that the case of the
  // extension does not matter.
  semantic_test::expect_weights(edges,
                                {
                                    {"main.sh", "lib/common.sh", 0.6},
                                    {"lib/common.sh", "main.sh", 0.21},
                                    {"main.sh", "old.sh", std::nullopt},
                                    {"main.sh", "deploy.sh", 0.5},
                                    {"deploy.sh", "main.sh", 0.175},
                                    {"main.sh", "tools/gen.py", 0.5},
                                    {"main.sh", "build.sh", 0.5},
                                    {"main.sh", "setup.sh", 0.5},
                                    {"main.sh", "prod-host", 0.5},
                                    {"bin/tool", "lib/common.sh", 0.6},
                                    // The variable stays in the reference, which then names no path.
                                    {"quoted.sh", "lib/common.sh", std::nullopt},
                                    {"bin/plain", "lib/common.sh", std::nullopt},
                                    {"RUN.ZSH", "lib/common.sh", 0.6},
                                },
                                "shell files");
}

TEST(EdgesShellBuild, CallsOfOwnAndSourcedFunctions) {
  const EdgeMap edges = ShellEdgeBuilder().build(
      fragments({
          function("app.sh", "greet", "greet() {\n  echo hi\n}", 1),
          {"app.sh", "if greet; then :; fi\nx=$(greet)", 4},
          function("app.sh", "main", "main() {\n  sudo greet\n  log_info x\n}", 6),
          {"main.sh", "source ./lib/log.sh\nlog_info started\ngreet"},
          function("lib/log.sh", "log_info", "log_info() { echo \"$@\"; }", 1),
          function("other/log.sh", "log_info", "log_info() { :; }", 1),
          function("lib/util.sh", "log_info", "log_info() { :; }", 1),
          {"nosource.sh", "log_info x"},
          {"multi.sh", "source a.sh\n. ./b.sh\nsource lib/log.sh\nhelper\nlog_info"},
          function("tools/b.sh", "helper", "helper() { :; }", 1),
      }),
      std::nullopt);
  // Sourcing reaches files by their name alone: main.sh sources ./lib/log.sh, so the log_info of
  // other/log.sh is within reach as well, at the call weight of 0.55. The one in lib/util.sh is
  // not, because no script sources a file called util.sh. The reverse edge is again 0.35 of the
  // call: 0.1925. A fragment gets no edge to itself.
  semantic_test::expect_weights(edges,
                                {
                                    {"app.sh:4", "app.sh:1", 0.55},
                                    {"app.sh:1", "app.sh:4", 0.1925},
                                    {"app.sh:6", "app.sh:1", 0.55},
                                    {"app.sh:1", "app.sh:1", std::nullopt},
                                    // app.sh sources nothing: log_info is no function of its reach.
                                    {"app.sh:6", "lib/log.sh", std::nullopt},
                                    {"main.sh", "lib/log.sh", 0.55},
                                    {"main.sh", "other/log.sh", 0.55},
                                    {"main.sh", "lib/util.sh", std::nullopt},
                                    {"main.sh", "app.sh:1", std::nullopt},
                                    {"nosource.sh", "lib/log.sh", std::nullopt},
                                    // A file that sources more files than a name has definers.
                                    {"multi.sh", "tools/b.sh", 0.55},
                                    {"multi.sh", "other/log.sh", 0.55},
                                    {"multi.sh", "lib/util.sh", std::nullopt},
                                },
                                "shell calls");
}

TEST(EdgesShellBuild, CallsFollowTheDirectRuleOnGeneratedScripts) {
  // Scripts of a few names in a few directories, each line sourcing a file by
  // name or calling a function; the calls must be exactly those of the rule
  // "T is a function of the caller's own file, or of a file whose name the
  // caller's file sources, and T's label is a command word of the caller",
  // checked pair by pair.
  std::mt19937 rng(11);
  const std::string labels[] = {"fa", "fb", "fc", "fd"};
  const std::string names[] = {"x.sh", "y.sh", "z.sh"};
  for (int round = 0; round < 60; ++round) {
    std::vector<Row> rows;
    // Keyed by path and not by fragment, because twelve fragments drawn over twelve possible paths
    // often share a file, and what one of them sources is open to the others.
    std::map<std::string, std::set<std::string>> sourced;  // path -> names sourced by its fragments
    std::vector<std::set<std::string>> calls;               // per fragment, the labels it calls
    for (uint32_t i = 0; i < 12; ++i) {
      const std::string path = "d" + std::to_string(rng() % 4) + "/" + names[rng() % 3];
      std::string text;
      // One entry per fragment, added even if it calls nothing, so that the indexes of calls, rows
      // and frags stay in step.
      calls.emplace_back();
      for (int line = 0; line < 3; ++line) {
        if (rng() % 3 == 0) {
          const std::string& name = names[rng() % 3];
          // The variable keeps the reference from naming a path, so no edge of 0.6 for the
          // sourcing itself arises. That matters below, where every weight of at least 0.55 is
          // counted as a call.
          text += "source $LIB/" + name + "\n";
          sourced[path].insert(name);
        } else {
          const std::string& label = labels[rng() % 4];
          text += label + " arg\n";
          calls.back().insert(label);
        }
      }
      // About half the rows are functions; the others are chunks without a label and cannot be
      // called. The start line grows by 10 with each row, which keeps the fragment ids distinct
      // when paths repeat.
      if (rng() % 2)
        rows.push_back(function(path, labels[rng() % 4], text, 1 + 10 * i));
      else
        rows.push_back({path, text, 1 + 10 * i, 0, 0, std::nullopt, FragmentKind::Chunk});
    }
    const std::vector<Fragment> frags = fragments(rows);
    const EdgeMap edges = ShellEdgeBuilder().build(frags, std::nullopt);
    size_t expected = 0;
    for (size_t c = 0; c < frags.size(); ++c) {
      for (size_t t = 0; t < frags.size(); ++t) {
        if (!rows[t].label || t == c) continue;
        const std::string& target_path = rows[t].path;
        // Generated paths hold exactly one slash, so what follows the first one is the file name:
        // d2/x.sh gives x.sh.
        const std::string target_name = target_path.substr(target_path.find('/') + 1);
        const bool reachable = target_path == rows[c].path || sourced[rows[c].path].count(target_name) > 0;
        const bool call = reachable && calls[c].count(*rows[t].label) > 0;
        // A missing edge compares as less than 0.55, so it counts as no call. The reverse of a
        // call weighs 0.1925 and stays below the limit too, which lets both directions of a pair
        // be checked separately.
        EXPECT_EQ(edges.weight(frags[c].id, frags[t].id) >= 0.55, call) << round << ": " << c << " -> " << t;
        expected += call;
      }
    }
    size_t calls_made = 0;
    // The pair loop skips targets without a label, so it would miss a call edge into a chunk.
    // Comparing the total number of call edges with the expected one closes that gap.
    for (const auto& [pair, w] : edges) calls_made += w >= 0.55;
    EXPECT_EQ(calls_made, expected) << round;
  }
}

// The limit is tried from above: nine files named common.sh define setup_env and the call links to
// none of them. Taking the last one away leaves eight, and the edge to d0/common.sh appears at
// 0.55.
TEST(EdgesShellBuild, ManyFilesOfOneNameCallNone) {
  std::vector<Row> rows = {{"main.sh", "source \"$LIB/common.sh\"\nsetup_env"}};
  for (int i = 0; i < 9; ++i)
    rows.push_back(function("d" + std::to_string(i) + "/common.sh", "setup_env", "setup_env() { :; }", 1));
  EXPECT_FALSE(semantic_test::weight(ShellEdgeBuilder().build(fragments(rows), std::nullopt), "main.sh", "d0/common.sh"));
  rows.pop_back();
  EXPECT_EQ(semantic_test::weight(ShellEdgeBuilder().build(fragments(rows), std::nullopt), "main.sh", "d0/common.sh"),
            0.55);
}

TEST(EdgesShellRelated, SourcedAndRunFiles) {
  semantic_test::Repo repo({{"bin/deploy", "#!/bin/sh\nbash run.sh\n. lib/common.sh\n"},
                            {"app.py", "import os\n"},
                            {"lib/common.sh", ""},
                            {"run.sh", ""},
                            {"other.sh", ""}});
  // The changed script is among the candidates and must not be returned. other.sh is there to show
  // that a file which is neither sourced nor run is left out.
  const std::vector<std::string> candidates = {"lib/common.sh", "other.sh", "run.sh", "bin/deploy"};
  // The script bin/deploy has no extension and is read because of its interpreter line. app.py,
  // changed along with it, is not a shell file and adds nothing, as the call with app.py alone
  // confirms.
  EXPECT_EQ(semantic_test::related(ShellEdgeBuilder(), repo, {"bin/deploy", "app.py"}, candidates),
            (std::vector<std::string>{"lib/common.sh", "run.sh"}));
  EXPECT_TRUE(semantic_test::related(ShellEdgeBuilder(), repo, {"app.py"}, candidates).empty());
}

}  // namespace
}  // namespace quorvel
