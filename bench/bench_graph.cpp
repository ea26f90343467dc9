// Graph-building benchmark: fragments every text file under a directory (by
// default the Python standard library) with the parser chain, counts their
// tokens, then runs the edge stage (every enabled builder, merging,
// weighting, caps) and builds the fragment graph, on all worker threads and on
// one. Each configuration runs in a child process of its own so that the peak
// resident size it reports is its own. Prints seconds, edges and peak RSS.
// The one-thread child also times each configuration builder alone on the
// first quarter, half and all of the fragments, so that its growth with the
// repository's size shows (2x and 4x for linear work), with its share of the
// whole edge stage.
//
// Usage: quorvel_bench_graph [--threads N] [--rounds N] [--max-bytes N] [--max-files N]
//                            [--all-groups] [DIR]
//        quorvel_bench_graph --languages [--corpus NAME]... [--max-bytes N] [--max-files N]
//        quorvel_bench_graph --data [--max-bytes N] [--max-files N]
//        quorvel_bench_graph --links [--rounds N] [--max-bytes N] [--max-files N] [DIR]
//   --all-groups   also run the similarity and history builders, which a run
//                  of more than 2000 fragments leaves out
//   --languages    the Python, JavaScript/TypeScript, Go, Rust and Cargo
//                  builders, and those of the scripting and functional
//                  languages, on the machine's code of each language (the
//                  standard library, node_modules, the Go toolchain's and the
//                  crate registry's sources, Perl's library and the scripts
//                  of /usr/bin, where present): build time on a
//                  quarter, a half and all of the fragments against one
//                  pattern pass over the same texts, and related files in a
//                  git repository of that code read at HEAD; likewise the
//                  C family builder on /usr/include and the PHP builder on
//                  whatever PHP the machine holds, then the JVM, .NET, Ruby,
//                  Swift, Dart, PHP and C family builders on generated
//                  projects shaped to stress their group and name rules (the
//                  machine holds little or no code of those languages)
//   --corpus NAME  with --languages, only that corpus (python, javascript,
//                  go, rust, perl, shell, c, php, generated); may be repeated
//   --links        the reference-linking helpers against the direct scan of
//                  every file under a reference's last segment that they
//                  replace, on the same references: over the tree as it is,
//                  and with all its files moved into one directory that every
//                  fragment names
//   --data         the same for the SQL, dbt, stylesheet, Protocol Buffers,
//                  GraphQL, Prisma, OpenAPI, Terraform, Bazel and Ansible
//                  builders, on the machine's files of those kinds (database
//                  extension scripts, a Bazel workspace, YAML command
//                  definitions, node_modules for Prisma schemas and client
//                  code, documentation stylesheets)
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_corpus.h"
#include "../tests/cpp/edges_link_oracle.h"
#include "edges/base.h"
#include "edges/mod.h"
#include "edges/module_paths.h"
#include "edges/reference_index.h"
#include "edges/semantic/ansible_internal.h"
#include "edges/semantic/bazel_internal.h"
#include "edges/semantic/c_family.h"
#include "edges/semantic/ansible.h"
#include "edges/semantic/bazel.h"
#include "edges/semantic/c_family_internal.h"
#include "edges/semantic/cargo_edges.h"
#include "edges/semantic/cargo_edges_internal.h"
#include "edges/semantic/clojure_internal.h"
#include "edges/semantic/css_internal.h"
#include "edges/semantic/dart.h"
#include "edges/semantic/dart_internal.h"
#include "edges/semantic/dotnet.h"
#include "edges/semantic/dotnet_internal.h"
#include "edges/semantic/elixir_internal.h"
#include "edges/semantic/erlang_internal.h"
#include "edges/semantic/go_internal.h"
#include "edges/semantic/graphql_internal.h"
#include "edges/semantic/haskell_internal.h"
#include "edges/semantic/javascript_internal.h"
#include "edges/semantic/julia_internal.h"
#include "edges/semantic/jvm.h"
#include "edges/semantic/latex_internal.h"
#include "edges/semantic/lua_internal.h"
#include "edges/semantic/nim_internal.h"
#include "edges/semantic/nix_internal.h"
#include "edges/semantic/ocaml_internal.h"
#include "edges/semantic/openapi_internal.h"
#include "edges/semantic/perl_internal.h"
#include "edges/semantic/php_internal.h"
#include "edges/semantic/prisma_internal.h"
#include "edges/semantic/protobuf_internal.h"
#include "edges/semantic/python_internal.h"
#include "edges/semantic/r_lang_internal.h"
#include "edges/semantic/ruby_internal.h"
#include "edges/semantic/swift_internal.h"
#include "edges/semantic/terraform_internal.h"
#include "edges/semantic/zig_internal.h"
#include "facts/jvm/jvm_sources.h"
#include "edges/semantic/php.h"
#include "edges/semantic/ruby.h"
#include "edges/semantic/swift.h"
#include "edges/semantic/clojure.h"
#include "edges/semantic/css.h"
#include "edges/semantic/dbt.h"
#include "edges/semantic/elixir.h"
#include "edges/semantic/erlang.h"
#include "edges/semantic/haskell.h"
#include "edges/semantic/julia.h"
#include "edges/semantic/latex.h"
#include "edges/semantic/lua.h"
#include "edges/semantic/nim.h"
#include "edges/semantic/nix.h"
#include "edges/semantic/ocaml.h"
#include "edges/semantic/perl.h"
#include "edges/semantic/r_lang.h"
#include "edges/semantic/shell.h"
#include "edges/semantic/zig.h"
#include "edges/semantic/go.h"
#include "edges/semantic/graphql.h"
#include "edges/semantic/openapi.h"
#include "edges/semantic/prisma.h"
#include "edges/semantic/protobuf.h"
#include "edges/semantic/sql.h"
#include "edges/semantic/terraform.h"
#include "edges/semantic/javascript.h"
#include "edges/semantic/python.h"
#include "edges/semantic/rust_lang.h"
#include "git/runner.h"
#include "languages/languages.h"
#include "parsers/fragment_make.h"
#include "parsers/token_count.h"
#include "source/source_store.h"
#include "util/paths.h"
#include "util/regex.h"
#include "graph/all_edges.h"
#include "graph/fragment_graph.h"
#include "parsers/config_parser.h"
#include "parsers/generic.h"
#include "parsers/markdown.h"
#include "parsers/tree_sitter_strategy.h"
#include "resource/run_state.h"
#include "types/fragment_arena.h"
#include "util/text.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::SourceFile;

struct Options {
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int rounds = 2;
  uint64_t max_bytes = 100000;
  size_t max_files = 20000;
  bool all_groups = false;
  bool languages = false;
  std::vector<std::string> corpora;  // --languages: only these corpora (all when empty)
  bool data = false;
  bool links = false;
  bool child = false;
  std::string root;
};

std::string default_root() {
  std::string stdlib = bench::python_stdlib_root();
  return stdlib.empty() ? std::string("/usr/include") : stdlib;
}

// The fragments of every file, in file order, with their tokens counted.
std::vector<quorvel::Fragment> fragment_all(const std::vector<SourceFile>& files) {
  static const std::vector<std::unique_ptr<quorvel::Parser>> parsers = [] {
    std::vector<std::unique_ptr<quorvel::Parser>> p;
    p.push_back(std::make_unique<quorvel::TreeSitterStrategy>());
    p.push_back(std::make_unique<quorvel::MarkdownParser>());
    p.push_back(std::make_unique<quorvel::ConfigParser>());
    p.push_back(std::make_unique<quorvel::GenericParser>());
    return p;
  }();
  std::vector<std::vector<quorvel::Fragment>> per_file(files.size());
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t i) {
    // The fragments' path, made once per file as the driver makes it.
    const quorvel::SharedText path = quorvel::make_fragment_path(*files[i].path);
    for (const auto& parser : parsers) {
      if (!parser->can_parse(*files[i].path, files[i].content)) continue;
      auto result = parser->parse(path, files[i].content);
      if (result.empty()) continue;
      for (auto& f : result) quorvel::count_fragment_tokens(f);
      per_file[i] = std::move(result);
      break;
    }
  });
  std::vector<quorvel::Fragment> out;
  for (auto& list : per_file)
    for (auto& f : list) out.push_back(std::move(f));
  return out;
}

long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Each configuration builder alone, on growing prefixes of the fragment list,
// with the working directory at the root so that the files they read (chart
// files) are found. Sequential: the builders run on one thread each.
void time_config_builders(const std::vector<quorvel::Fragment>& fragments, const std::string& root,
                          double edge_stage_secs) {
  if (::chdir(root.c_str()) != 0) return;
  const size_t n = fragments.size();
  const size_t sizes[] = {n / 4, n / 2, n};
  double total = 0;
  for (const auto& builder : quorvel::config_edge_builders()) {
    double secs[3] = {};
    size_t edges = 0;
    for (int k = 0; k < 3; ++k) {
      const std::span<const quorvel::Fragment> part(fragments.data(), sizes[k]);
      const auto start = Clock::now();
      const quorvel::EdgeMap map = builder->build(part, root);
      secs[k] = std::chrono::duration<double>(Clock::now() - start).count();
      edges = map.size();
    }
    total += secs[2];
    std::printf("  config builder %-12s %8.3f s on all fragments, %zu edges; x%.1f at half, x%.1f at all vs a quarter\n",
                builder->name().c_str(), secs[2], edges, secs[1] / std::max(secs[0], 1e-9),
                secs[2] / std::max(secs[0], 1e-9));
  }
  std::printf("  config builders together %.3f s, %.0f%% of the edge stage's %.3f s\n", total,
              100.0 * total / std::max(edge_stage_secs, 1e-9), edge_stage_secs);
}

// One configuration, in this process: prints one result line.
int run_child(const Options& o) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(o.threads));
  const auto load_start = Clock::now();
  const std::vector<SourceFile> files = bench::load_source_files({o.root}, o.max_bytes, o.max_files);
  const std::vector<quorvel::Fragment> fragments = fragment_all(files);
  const double prepare = std::chrono::duration<double>(Clock::now() - load_start).count();
  const long rss_before = peak_rss_mb();
  const bool skip = !o.all_groups && quorvel::skip_similarity_and_history_for(fragments.size());

  double best = 1e300;
  uint64_t edges = 0, before_cap = 0, capped = 0, graph_edges = 0;
  for (int r = 0; r < o.rounds; ++r) {
    const auto run = quorvel::RunState::create(quorvel::ResourceLimits::unlimited(), quorvel::RunState::kNoBudget);
    const auto start = Clock::now();
    quorvel::EdgeStageResult stage = quorvel::build_all_edges(fragments, o.root, skip, run);
    edges = stage.edges.size();
    before_cap = stage.edges_before_cap;
    capped = stage.nodes_capped;
    const quorvel::FragmentGraph graph = quorvel::build_fragment_graph(std::move(stage));
    graph_edges = graph.edge_keys.size();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf(
      "%2d thread(s): %7.2f s  %llu files  %zu fragments  %llu pairs  %llu edges (%llu in graph, %llu nodes capped)"
      "  prepare %.1f s  peak RSS %ld MB (%ld MB before the graph)%s\n",
      o.threads, best, static_cast<unsigned long long>(files.size()), fragments.size(),
      static_cast<unsigned long long>(before_cap), static_cast<unsigned long long>(edges),
      static_cast<unsigned long long>(graph_edges), static_cast<unsigned long long>(capped), prepare, peak_rss_mb(),
      rss_before, skip ? "  [similarity and history left out]" : "");
  std::fflush(stdout);
  if (o.threads == 1) {
    time_config_builders(fragments, o.root, best);
    std::fflush(stdout);
  }
  return 0;
}

int spawn_child(const char* self, const Options& o, int threads) {
  std::vector<std::string> args = {self,
                                   "--child",
                                   "--threads",
                                   std::to_string(threads),
                                   "--rounds",
                                   std::to_string(o.rounds),
                                   "--max-bytes",
                                   std::to_string(o.max_bytes),
                                   "--max-files",
                                   std::to_string(o.max_files)};
  if (o.all_groups) args.push_back("--all-groups");
  args.push_back(o.root);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}


// ---- Language builders ----

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Best of `rounds` runs of `f`.
template <class F>
double best_of(int rounds, F&& f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    f();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// Runs `argv` in `cwd` without a shell; false when it fails.
bool run_quiet(const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct LanguageBuilder {
  const char* name;
  std::unique_ptr<quorvel::EdgeBuilder> builder;
  bool (*is_language)(std::string_view);
};

// A git repository of the files in three commits (a third of them each), in
// a temporary folder removed at the end.
struct CorpusRepo {
  std::string root;
  explicit CorpusRepo(const std::vector<SourceFile>& files) {
    char tmpl[] = "/tmp/quorvel-bench-lang-XXXXXX";
    root = mkdtemp(tmpl);
    const std::vector<std::string> git = {"git", "-c", "user.name=bench", "-c", "user.email=bench@example.invalid",
                                          "-c", "commit.gpgsign=false"};
    auto with = [&](std::vector<std::string> rest) {
      std::vector<std::string> argv = git;
      argv.insert(argv.end(), rest.begin(), rest.end());
      return argv;
    };
    run_quiet(with({"init", "-q"}), root);
    for (size_t part = 0; part < 3; ++part) {
      for (size_t i = part; i < files.size(); i += 3) {
        const fs::path p = fs::path(root) / *files[i].path;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << files[i].content;
      }
      run_quiet(with({"add", "-A"}), root);
      run_quiet(with({"commit", "-q", "-m", "part " + std::to_string(part)}), root);
    }
  }
  ~CorpusRepo() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void run_language_corpus(const char* label, const std::string& dir, const Options& o,
                         std::vector<LanguageBuilder>& builders) {
  if (!o.corpora.empty() && std::find(o.corpora.begin(), o.corpora.end(), label) == o.corpora.end()) return;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    std::printf("%s: %s is not present\n", label, dir.c_str());
    return;
  }
  const std::vector<SourceFile> files = bench::load_source_files({dir}, o.max_bytes, o.max_files);
  const std::vector<quorvel::Fragment> fragments = fragment_all(files);
  std::printf("%s: %s, %zu files, %zu fragments\n", label, dir.c_str(), files.size(), fragments.size());

  // The baseline: one pattern pass over the texts of the builder's language.
  static const quorvel::LazyRegex scan(R"re(\b([A-Za-z_]\w*)\s*\()re");
  for (LanguageBuilder& b : builders) {
    std::vector<const quorvel::Fragment*> own;
    for (const auto& f : fragments)
      if (b.is_language(f.path())) own.push_back(&f);
    if (own.empty()) continue;
    size_t sink = 0;
    const double baseline = best_of(o.rounds, [&] {
      for (const auto* f : own) scan->for_each(*f->content, [&](const quorvel::RegexMatch&) { return ++sink, true; });
    });
    std::printf("  %-10s %7zu fragments  pattern pass %.3f s\n", b.name, own.size(), baseline);
    double previous = 0;
    size_t previous_n = 0;
    for (size_t share : {4, 2, 1}) {
      // The first fragments in file order: whole files, a growing repository.
      const size_t n = fragments.size() / share;
      const std::span<const quorvel::Fragment> part(fragments.data(), n);
      size_t edges = 0, own_n = 0;
      for (const auto& f : part) own_n += b.is_language(f.path());
      const double t = best_of(o.rounds, [&] { edges = b.builder->build(part, std::nullopt).size(); });
      std::printf("    1/%zu: %7zu of its fragments %8zu edges %8.3f s  = %6.1f pattern passes", share, own_n, edges,
                  t, t / baseline);
      if (previous > 0 && previous_n > 0)
        std::printf("  (x%.2f time for x%.2f fragments)", t / previous,
                    static_cast<double>(own_n) / static_cast<double>(previous_n));
      std::printf("\n");
      previous = t;
      previous_n = own_n;
    }
  }
  std::fflush(stdout);

  // Related files as discovery asks for them: root-joined paths read through
  // a store at HEAD of a repository of the same code.
  const size_t repo_files = std::min<size_t>(files.size(), 4000);
  const CorpusRepo repo({files.begin(), files.begin() + static_cast<std::ptrdiff_t>(repo_files)});
  std::vector<std::string> candidates;
  for (size_t i = 0; i < repo_files; ++i) candidates.push_back(repo.root + "/" + *files[i].path);
  for (LanguageBuilder& b : builders) {
    std::vector<std::string> changed;
    for (size_t i = 0; i < candidates.size() && changed.size() < 5; i += 97)
      if (b.is_language(candidates[i])) changed.push_back(candidates[i]);
    if (changed.empty()) continue;
    auto store = std::make_shared<quorvel::SourceStore>(repo.root, "HEAD");
    quorvel::SourceStoreOverrideGuard guard(store);
    size_t read = 0;
    const double baseline = best_of(1, [&] {
      for (const std::string& c : candidates)
        if (b.is_language(c)) read += quorvel::read_text(c).has_value();
    });
    size_t found = 0;
    const double t = best_of(o.rounds, [&] { found = b.builder->related_files(changed, candidates, repo.root, nullptr).size(); });
    std::printf("  %-10s related files of %zu changed among %zu: %zu found in %.3f s = %.2f reads of its %zu files\n",
                b.name, changed.size(), candidates.size(), found, t, t / baseline, read);
  }
  std::fflush(stdout);
}

// Shell scripts by path alone: a shell extension, or none (scripts named by
// their "#!" line); the builder itself decides by the text.
bool may_be_shell(std::string_view path) {
  const std::string ext = quorvel::lowercase_extension(path);
  return ext.empty() || quorvel::shell_extensions().count(ext) > 0;
}

// A generated project of `files` files for one builder, shaped to stress
// its group and name rules: groups (packages, namespaces, partial types) of
// 200 files, names defined in every file, references to neighbours.
std::vector<quorvel::Fragment> generated_project(const std::string& language, size_t files) {
  using quorvel::FragmentKind;
  std::vector<quorvel::Fragment> out;
  auto add = [&](const std::string& path, uint32_t start, std::string text, FragmentKind kind,
                 std::optional<std::string> label = std::nullopt) {
    uint32_t lines = 1;
    for (char c : text) lines += c == '\n';
    out.push_back(quorvel::make_fragment(quorvel::make_shared_text(path), start, start + lines - 1, std::move(text),
                                         kind, std::move(label)));
  };
  for (size_t i = 0; i < files; ++i) {
    const std::string n = std::to_string(i), prev = std::to_string(i ? i - 1 : 0),
                      far = std::to_string((i * 7919) % files), group = std::to_string(i / 200),
                      next_group = std::to_string((i / 200 + 1) % (files / 200 + 1));
    if (language == "jvm") {
      const std::string path = "src/main/java/p" + group + "/C" + n + ".java";
      add(path, 1, "package p" + group + ";\nimport p" + next_group + ".*;\nimport p" + group + ".C" + far + ";\n",
          FragmentKind::Chunk);
      add(path, 4, "@Service\npublic class C" + n + " extends C" + prev + " implements Api {\n", FragmentKind::Class,
          "C" + n);
      add(path, 6, "  public void run() {\n    other.run();\n    helper(value());\n    C" + far + ".id();\n  }\n",
          FragmentKind::Function, "run");
      add(path, 11, "  int id() { return value(); }\n", FragmentKind::Function, "id");
      add(path, 12, "  int value() { return 1; }\n", FragmentKind::Function, "value");
    } else if (language == "dotnet") {
      const std::string path = "src/N" + group + "/C" + n + ".cs";
      add(path, 1,
          "using N" + next_group + ";\nnamespace N" + group + ";\n[Serializable]\npublic partial class Part" + group +
              " {}\npublic class C" + n + " : C" + prev + ", IApi {\n",
          FragmentKind::Class, "C" + n);
      add(path, 6, "  public void Run() { repo.Run(); C" + far + " x; x.Save(); }\n", FragmentKind::Function, "Run");
      add(path, 7, "  public void Save() {}\n", FragmentKind::Function, "Save");
    } else if (language == "ruby") {
      add("lib/m" + group + "/c" + n + ".rb", 1,
          "require_relative 'c" + prev + "'\nrequire 'json'\nclass C" + n + " < C" + prev + "\n  include Common\n"
          "  def call\n    C" + far + ".new.call\n  end\nend\n",
          FragmentKind::Class, "C" + n);
    } else if (language == "swift") {
      add("Sources/M" + group + "/C" + n + ".swift", 1,
          "import M" + next_group + "\nimport Foundation\nclass C" + n + ": C" + prev + ", Api {\n  func render() { C" +
              far + "().render() }\n}\nextension C" + prev + " {}\n",
          FragmentKind::Class, "C" + n);
    } else if (language == "dart") {
      add("lib/src/m" + group + "/c" + n + ".dart", 1,
          "import 'package:app/src/m" + group + "/c" + prev + ".dart';\nimport '../common.dart';\nclass C" + n +
              " extends C" + prev + " {\n  Widget build(context) {\n    setState(() {});\n    return C" + far +
              "().build(context);\n  }\n}\n",
          FragmentKind::Class, "C" + n);
    } else if (language == "php") {
      add("src/M" + group + "/C" + n + ".php", 1,
          "<?php\nnamespace App\\M" + group + ";\nrequire_once 'src/M" + group + "/C" + prev + ".php';\nuse App\\M" +
              group + "\\C" + far + ";\nfinal class C" + n + " extends C" + prev + " implements Api {\n"
              "  public static function handle() { return C" + far + "::handle(); }\n}\n",
          FragmentKind::Class, "C" + n);
    } else {  // cfamily
      const std::string dir = "src/m" + group + "/";
      add(dir + "c" + n + ".h", 1, "#include \"c" + prev + ".h\"\nstruct Widget" + n + " { int x; };\nint compute" + n +
                                         "(int v);\n",
          FragmentKind::Struct);
      add(dir + "c" + n + ".c", 1,
          "#include \"c" + n + ".h\"\n#include <stdio.h>\nint compute" + n + "(int v) {\n  Widget" + far +
              " w;\n  return compute" + far + "(v) + helper(v);\n}\n",
          FragmentKind::Function, "compute" + n);
    }
  }
  return out;
}

// The builders of languages the machine holds little code of, on generated
// projects of 4000 and 8000 files: build time against one pattern pass over
// the same texts, and the growth from the smaller to the larger.
void run_generated(const Options& o, std::vector<LanguageBuilder>& builders) {
  if (!o.corpora.empty() && std::find(o.corpora.begin(), o.corpora.end(), "generated") == o.corpora.end()) return;
  static const quorvel::LazyRegex scan(R"re(\b([A-Za-z_]\w*)\s*\()re");
  std::printf("generated projects (groups of 200 files, names defined in every file)\n");
  for (LanguageBuilder& b : builders) {
    double previous = 0;
    for (size_t files : {4000, 8000}) {
      const std::vector<quorvel::Fragment> fragments = generated_project(b.name, files);
      size_t sink = 0, edges = 0;
      const double baseline = best_of(o.rounds, [&] {
        for (const auto& f : fragments) scan->for_each(*f.content, [&](const quorvel::RegexMatch&) { return ++sink, true; });
      });
      const double t = best_of(o.rounds, [&] { edges = b.builder->build(fragments, std::nullopt).size(); });
      std::printf("  %-10s %5zu files %7zu fragments %8zu edges %8.3f s  = %6.1f pattern passes", b.name, files,
                  fragments.size(), edges, t, t / std::max(baseline, 1e-9));
      if (previous > 0) std::printf("  (x%.2f time for x2 files)", t / previous);
      std::printf("\n");
      previous = t;
    }
  }
  std::fflush(stdout);
}

int run_languages(const Options& o) {
  std::vector<LanguageBuilder> builders;
  builders.push_back({"python", quorvel::make_python_edge_builder(), &quorvel::is_python_path});
  builders.push_back({"javascript", quorvel::make_javascript_edge_builder(), &quorvel::is_js_like_path});
  builders.push_back({"go", quorvel::make_go_edge_builder(), &quorvel::is_go_path});
  builders.push_back({"rust", quorvel::make_rust_edge_builder(), &quorvel::is_rust_path});
  builders.push_back({"cargo", quorvel::make_cargo_edge_builder(), &quorvel::is_cargo_manifest});
  builders.push_back({"perl", quorvel::make_perl_edge_builder(), &quorvel::is_perl_path});
  builders.push_back({"shell", quorvel::make_shell_edge_builder(), &may_be_shell});
  builders.push_back({"lua", quorvel::make_lua_edge_builder(), &quorvel::is_lua_path});
  builders.push_back({"zig", quorvel::make_zig_edge_builder(), &quorvel::is_zig_path});
  builders.push_back({"julia", quorvel::make_julia_edge_builder(), &quorvel::is_julia_path});
  builders.push_back({"rlang", quorvel::make_rlang_edge_builder(), &quorvel::is_r_path});
  builders.push_back({"ocaml", quorvel::make_ocaml_edge_builder(), &quorvel::is_ocaml_path});
  builders.push_back({"erlang", quorvel::make_erlang_edge_builder(), &quorvel::is_erlang_path});
  builders.push_back({"elixir", quorvel::make_elixir_edge_builder(), &quorvel::is_elixir_path});
  builders.push_back({"nim", quorvel::make_nim_edge_builder(), &quorvel::is_nim_path});
  builders.push_back({"latex", quorvel::make_latex_edge_builder(), &quorvel::is_latex_path});
  builders.push_back({"clojure", quorvel::make_clojure_edge_builder(), &quorvel::is_clojure_path});
  builders.push_back({"nix", quorvel::make_nix_edge_builder(), &quorvel::is_nix_path});
  builders.push_back({"haskell", quorvel::make_haskell_edge_builder(), &quorvel::is_haskell_path});
  builders.push_back({"cfamily", quorvel::make_cfamily_edge_builder(), &quorvel::is_c_family_path});
  builders.push_back({"php", quorvel::make_php_edge_builder(), &quorvel::is_php_path});
  std::vector<LanguageBuilder> generated;
  generated.push_back({"cfamily", quorvel::make_cfamily_edge_builder(), &quorvel::is_c_family_path});
  generated.push_back({"jvm", quorvel::make_jvm_edge_builder(), &quorvel::is_jvm_path});
  generated.push_back({"dotnet", quorvel::make_dotnet_edge_builder(), &quorvel::is_dotnet_path});
  generated.push_back({"ruby", quorvel::make_ruby_edge_builder(), &quorvel::is_ruby_path});
  generated.push_back({"swift", quorvel::make_swift_edge_builder(), &quorvel::is_swift_path});
  generated.push_back({"dart", quorvel::make_dart_edge_builder(), &quorvel::is_dart_path});
  generated.push_back({"php", quorvel::make_php_edge_builder(), &quorvel::is_php_path});
  const char* home = std::getenv("HOME");
  std::printf("language builders (files up to %llu bytes, at most %zu files, best of %d; other work may share the "
              "machine)\n",
              static_cast<unsigned long long>(o.max_bytes), o.max_files, o.rounds);
  run_language_corpus("python", default_root(), o, builders);
  run_language_corpus("javascript", std::string(QUORVEL_SOURCE_DIR) + "/node_modules", o, builders);
  run_language_corpus("go", "/usr/local/go/src", o, builders);
  run_language_corpus("rust", std::string(home ? home : "/root") + "/.cargo/registry/src", o, builders);
  run_language_corpus("perl", "/usr/share/perl", o, builders);
  run_language_corpus("shell", "/usr/bin", o, builders);
  run_language_corpus("c", "/usr/include", o, builders);
  run_language_corpus("php", "/usr/lib/google-cloud-sdk/platform/google_appengine/php", o, builders);
  run_generated(o, generated);
  return 0;
}

int run_data(const Options& o) {
  std::vector<LanguageBuilder> builders;
  builders.push_back({"sql", quorvel::make_sql_edge_builder(), &quorvel::is_sql_path});
  builders.push_back({"dbt", quorvel::make_dbt_edge_builder(), &quorvel::is_sql_path});
  builders.push_back({"css", quorvel::make_css_edge_builder(), &quorvel::is_css_file});
  builders.push_back({"protobuf", quorvel::make_protobuf_edge_builder(), &quorvel::is_proto_path});
  builders.push_back({"graphql", quorvel::make_graphql_edge_builder(), &quorvel::is_graphql_path});
  builders.push_back({"prisma", quorvel::make_prisma_edge_builder(), &quorvel::is_prisma_schema_path});
  builders.push_back({"openapi", quorvel::make_openapi_edge_builder(), &quorvel::has_openapi_extension});
  builders.push_back({"terraform", quorvel::make_terraform_edge_builder(), &quorvel::is_terraform_file});
  builders.push_back({"bazel", quorvel::make_bazel_edge_builder(), &quorvel::is_bazel_file});
  builders.push_back({"ansible", quorvel::make_ansible_edge_builder(), &quorvel::is_ansible_file});
  const char* home = std::getenv("HOME");
  std::printf("data, schema and infrastructure builders (files up to %llu bytes, at most %zu files, best of %d; "
              "other work may share the machine)\n",
              static_cast<unsigned long long>(o.max_bytes), o.max_files, o.rounds);
  run_language_corpus("sql", "/usr/share/postgresql", o, builders);
  run_language_corpus("bazel", "/usr/src/googletest", o, builders);
  run_language_corpus("yaml", "/usr/lib/google-cloud-sdk/lib/surface", o, builders);
  run_language_corpus("prisma", std::string(QUORVEL_SOURCE_DIR) + "/node_modules", o, builders);
  run_language_corpus("css", std::string(home ? home : "/root") + "/.rustup/toolchains", o, builders);
  return 0;
}

// ---- Reference links ----

struct LinkCall {
  enum Kind { ByName, ByPath, Resolved } kind;
  uint32_t source;  // fragment position
  std::string reference;
};

// Every call through the helpers, or through the direct scan.
template <bool kDirect>
size_t link_all(const std::vector<quorvel::Fragment>& fragments, const std::vector<LinkCall>& calls,
                const quorvel::ReferenceIndex& index, quorvel::EdgeMap& edges) {
  static const std::string_view kExtensions[] = {".py", "/__init__.py"};
  size_t resolved = 0;
  for (const LinkCall& c : calls) {
    const quorvel::FragmentId& source = fragments[c.source].id;
    switch (c.kind) {
      case LinkCall::ByName:
        if constexpr (kDirect) quorvel::link_oracle::link_reference(source, c.reference, index, edges, 0.5, 0.5);
        else quorvel::link_reference(source, c.reference, index, edges, 0.5, 0.5);
        break;
      case LinkCall::ByPath:
        if constexpr (kDirect) quorvel::link_oracle::link_path_reference(source, c.reference, index, edges, 0.5, 0.5);
        else quorvel::link_path_reference(source, c.reference, index, edges, 0.5, 0.5);
        break;
      case LinkCall::Resolved:
        if constexpr (kDirect)
          resolved += quorvel::link_oracle::link_resolved_paths(source, c.reference, kExtensions, index, 0.5, 0.5, edges);
        else
          resolved += quorvel::link_resolved_paths(source, c.reference, kExtensions, index, 0.5, 0.5, edges);
    }
  }
  return resolved;
}

bool same_edges(const quorvel::EdgeMap& a, const quorvel::EdgeMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [pair, w] : a)
    if (b.weight(pair.source, pair.target) != std::optional<double>(w)) return false;
  return true;
}

// The references of each fragment: its file's name and directory by name,
// its last two path segments and its directory run by path, its stem as a
// relative module path.
std::vector<LinkCall> link_calls(const std::vector<quorvel::Fragment>& fragments) {
  std::vector<LinkCall> calls;
  for (uint32_t i = 0; i < fragments.size(); ++i) {
    const std::string path(fragments[i].path());
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const size_t dir_slash = dir.rfind('/');
    calls.push_back({LinkCall::ByName, i, name});
    if (!dir.empty()) {
      calls.push_back({LinkCall::ByName, i, dir_slash == std::string::npos ? dir : dir.substr(dir_slash + 1)});
      calls.push_back({LinkCall::ByPath, i, dir});
      calls.push_back({LinkCall::ByPath, i, path.substr(dir_slash == std::string::npos ? 0 : dir_slash + 1)});
    }
    calls.push_back({LinkCall::Resolved, i, "./" + quorvel::file_stem_string(path)});
  }
  return calls;
}

void time_links(const char* label, const std::vector<quorvel::Fragment>& fragments, size_t files, int rounds) {
  const std::vector<LinkCall> calls = link_calls(fragments);
  quorvel::ReferenceIndex index;
  const double index_secs = best_of(rounds, [&] { index = quorvel::build_reference_index(fragments, std::nullopt); });
  quorvel::EdgeMap fast, direct;
  size_t fast_resolved = 0, direct_resolved = 0;
  double fast_secs = 1e300;
  for (int r = 0; r < rounds; ++r) {
    // A fresh index each round: nothing resolved in an earlier round helps.
    const quorvel::ReferenceIndex fresh = quorvel::build_reference_index(fragments, std::nullopt);
    fast = quorvel::EdgeMap();
    const auto start = Clock::now();
    fast_resolved = link_all<false>(fragments, calls, fresh, fast);
    fast_secs = std::min(fast_secs, seconds_since(start));
  }
  const double direct_secs = best_of(rounds, [&] {
    direct = quorvel::EdgeMap();
    direct_resolved = link_all<true>(fragments, calls, index, direct);
  });
  std::printf("  %-26s %6zu files %7zu fragments %7zu references: direct scan %8.3f s, helpers %8.3f s (x%.1f faster);"
              " index built in %.3f s; %zu edges, %s\n",
              label, files, fragments.size(), calls.size(), direct_secs, fast_secs,
              direct_secs / std::max(fast_secs, 1e-9), index_secs, fast.size(),
              same_edges(fast, direct) && fast_resolved == direct_resolved ? "the same" : "DIFFERENT");
  std::fflush(stdout);
}

int run_links(const Options& o) {
  const size_t max_files = std::min<size_t>(o.max_files, 4000);
  const std::vector<SourceFile> files = bench::load_source_files({o.root}, o.max_bytes, max_files);
  std::vector<quorvel::Fragment> fragments = fragment_all(files);
  std::printf("reference links over %s (at most %zu files, best of %d; other work may share the machine)\n",
              o.root.c_str(), max_files, o.rounds);
  time_links("the tree as it is", fragments, files.size(), o.rounds);
  // The same files, all in one directory: every fragment names that
  // directory, by name and by path.
  for (quorvel::Fragment& f : fragments) {
    std::string flat(f.path());
    std::replace(flat.begin(), flat.end(), '/', '_');
    f.id = quorvel::FragmentId::make("lib/pkg/" + flat, f.start_line(), f.end_line());
  }
  time_links("one directory of them all", fragments, files.size(), o.rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc)
      o.threads = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--rounds" && i + 1 < argc)
      o.rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--max-bytes" && i + 1 < argc)
      o.max_bytes = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--max-files" && i + 1 < argc)
      o.max_files = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--all-groups")
      o.all_groups = true;
    else if (arg == "--languages")
      o.languages = true;
    else if (arg == "--corpus" && i + 1 < argc)
      o.corpora.push_back(argv[++i]);
    else if (arg == "--data")
      o.data = true;
    else if (arg == "--links")
      o.links = true;
    else if (arg == "--child")
      o.child = true;
    else
      o.root = arg;
  }
  if (o.root.empty()) o.root = default_root();
  if (o.languages) return run_languages(o);
  if (o.data) return run_data(o);
  if (o.links) return run_links(o);
  if (o.child) return run_child(o);

  std::printf("graph of %s (files up to %llu bytes, at most %zu files, best of %d)\n", o.root.c_str(),
              static_cast<unsigned long long>(o.max_bytes), o.max_files, o.rounds);
  std::fflush(stdout);
  int rc = spawn_child(argv[0], o, o.threads);
  if (o.threads != 1) rc |= spawn_child(argv[0], o, 1);
  return rc;
}
