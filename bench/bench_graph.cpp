// Graph-building benchmark: fragments every text file under a directory (by
// default the Python standard library) with the parser chain, counts their
// tokens, then runs the edge stage (every enabled builder, merging,
// weighting, caps) and builds the fragment graph, on all worker threads and on
// one. Each configuration runs in a child process of its own so that the peak
// resident size it reports is its own. Prints seconds, edges and peak RSS.
//
// Usage: quorvel_bench_graph [--threads N] [--rounds N] [--max-bytes N] [--max-files N]
//                            [--all-groups] [DIR]
//        quorvel_bench_graph --language-builders [--rounds N] [--max-bytes N] [DIR...]
//   --all-groups         also run the similarity and history builders, which a
//                        run of more than 2000 fragments leaves out
//   --language-builders  time the C family, JVM, .NET, Ruby, Swift, Dart and
//                        PHP builders alone: on the real code of their
//                        languages under the directories (default: /usr/include
//                        and whatever PHP the machine holds), and on generated
//                        projects built to stress their group and name rules;
//                        each on half of the files and on all of them (a ratio
//                        near 2 is linear), beside the tags builder on the
//                        same fragments as a baseline measured in the same run
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench_corpus.h"
#include "edges/mod.h"
#include "edges/semantic/c_family.h"
#include "edges/semantic/dart.h"
#include "edges/semantic/dotnet.h"
#include "edges/semantic/jvm.h"
#include "edges/semantic/jvm_facts.h"
#include "edges/semantic/php.h"
#include "edges/semantic/ruby.h"
#include "edges/semantic/swift.h"
#include "edges/semantic/tags.h"
#include "graph/fragment_graph.h"
#include "parsers/config_parser.h"
#include "parsers/generic.h"
#include "parsers/markdown.h"
#include "parsers/tree_sitter_strategy.h"
#include "resource/run_state.h"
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
  bool child = false;
  bool language_builders = false;
  std::string root;
  std::vector<std::string> roots;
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
    for (const auto& parser : parsers) {
      if (!parser->can_parse(*files[i].path, files[i].content)) continue;
      auto result = parser->parse(files[i].path, files[i].content);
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
    const quorvel::FragmentGraph graph = quorvel::build_fragment_graph(fragments, std::move(stage));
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
  return 0;
}

// ---- The language builders alone ----

struct LanguageBuilder {
  const char* name;
  std::unique_ptr<quorvel::EdgeBuilder> builder;
  bool (*is_language)(std::string_view);
};

std::vector<LanguageBuilder> language_builders() {
  std::vector<LanguageBuilder> out;
  out.push_back({"cfamily", quorvel::make_cfamily_edge_builder(), quorvel::is_c_family_path});
  out.push_back({"jvm", quorvel::make_jvm_edge_builder(), quorvel::is_jvm_path});
  out.push_back({"dotnet", quorvel::make_dotnet_edge_builder(), quorvel::is_dotnet_path});
  out.push_back({"ruby", quorvel::make_ruby_edge_builder(), quorvel::is_ruby_path});
  out.push_back({"swift", quorvel::make_swift_edge_builder(), quorvel::is_swift_path});
  out.push_back({"dart", quorvel::make_dart_edge_builder(), quorvel::is_dart_path});
  out.push_back({"php", quorvel::make_php_edge_builder(), quorvel::is_php_path});
  return out;
}

// Best wall time of `rounds` builds, and the edges of the last.
std::pair<double, size_t> time_build(const quorvel::EdgeBuilder& b, const std::vector<quorvel::Fragment>& fragments,
                                     int rounds) {
  double best = 1e300;
  size_t edges = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto run = quorvel::RunState::create(quorvel::ResourceLimits::unlimited(), quorvel::RunState::kNoBudget);
    quorvel::CurrentRunGuard guard(run);
    const auto start = Clock::now();
    edges = b.build(fragments, std::nullopt).size();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return {best, edges};
}

// The fragments of the first `files` distinct paths of `fragments`.
std::vector<quorvel::Fragment> first_files(const std::vector<quorvel::Fragment>& fragments, size_t files) {
  std::vector<quorvel::Fragment> out;
  std::unordered_set<std::string_view> seen;
  for (const quorvel::Fragment& f : fragments) {
    if (!seen.count(f.path()) && seen.size() >= files) continue;
    seen.insert(f.path());
    out.push_back(f);
  }
  return out;
}

size_t file_count(const std::vector<quorvel::Fragment>& fragments) {
  std::unordered_set<std::string_view> paths;
  for (const quorvel::Fragment& f : fragments) paths.insert(f.path());
  return paths.size();
}

// One line: the builder on half of the files and on all of them, and the tags
// builder on the same fragments.
void report_builder(const LanguageBuilder& lb, const char* source, const std::vector<quorvel::Fragment>& fragments,
                    int rounds) {
  static const auto tags = quorvel::make_tags_edge_builder();
  const size_t files = file_count(fragments);
  const std::vector<quorvel::Fragment> half = first_files(fragments, files / 2);
  const auto [t_half, e_half] = time_build(*lb.builder, half, rounds);
  const auto [t_full, e_full] = time_build(*lb.builder, fragments, rounds);
  const auto [t_tags, e_tags] = time_build(*tags, fragments, rounds);
  std::printf("  %-8s %-10s %6zu files %7zu fragments  %8zu edges  %8.3f s  (half %7.3f s, x%.2f for x2 files)"
              "  tags %7.3f s, builder/tags %.2f\n",
              lb.name, source, files, fragments.size(), e_full, t_full, t_half, t_half > 0 ? t_full / t_half : 0.0,
              t_tags, t_tags > 0 ? t_full / t_tags : 0.0);
  std::fflush(stdout);
  (void)e_half;
  (void)e_tags;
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
    out.push_back(quorvel::make_fragment(quorvel::make_shared_str(path), start, start + lines - 1, std::move(text),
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

int run_language_builders(const Options& o) {
  std::vector<std::string> roots = o.roots;
  if (roots.empty()) {
    roots.push_back("/usr/include");
    const char* php = "/usr/lib/google-cloud-sdk/platform/google_appengine/php";
    std::error_code ec;
    if (fs::exists(php, ec)) roots.push_back(php);
  }
  std::printf("language builders, best of %d, one thread each; other work on the machine may slow them\n", o.rounds);
  std::printf(" real code under:");
  for (const std::string& r : roots) std::printf(" %s", r.c_str());
  std::printf("\n");
  std::fflush(stdout);
  std::vector<SourceFile> files = bench::load_source_files(roots, o.max_bytes, o.max_files);
  const std::vector<quorvel::Fragment> all = fragment_all(files);
  const std::vector<LanguageBuilder> builders = language_builders();
  for (const LanguageBuilder& lb : builders) {
    std::vector<quorvel::Fragment> own;
    for (const quorvel::Fragment& f : all)
      if (lb.is_language(f.path())) own.push_back(f);
    if (file_count(own) < 20) {
      std::printf("  %-8s real code: %zu files on this machine, too few to measure\n", lb.name, file_count(own));
      continue;
    }
    report_builder(lb, "real", own, o.rounds);
  }
  std::printf(" generated projects (groups of 200 files, names defined in every file):\n");
  for (const LanguageBuilder& lb : builders) report_builder(lb, "generated", generated_project(lb.name, 8000), o.rounds);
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
    else if (arg == "--child")
      o.child = true;
    else if (arg == "--language-builders")
      o.language_builders = true;
    else {
      o.root = arg;
      o.roots.push_back(arg);
    }
  }
  if (o.language_builders) return run_language_builders(o);
  if (o.root.empty()) o.root = default_root();
  if (o.child) return run_child(o);

  std::printf("graph of %s (files up to %llu bytes, at most %zu files, best of %d)\n", o.root.c_str(),
              static_cast<unsigned long long>(o.max_bytes), o.max_files, o.rounds);
  std::fflush(stdout);
  int rc = spawn_child(argv[0], o, o.threads);
  if (o.threads != 1) rc |= spawn_child(argv[0], o, 1);
  return rc;
}
