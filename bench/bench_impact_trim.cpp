// Impact report trimming: one changed definition with thousands of callers
// (in as many files, or folded into a few), trimmed to the default budget of
// 2,000 tokens for the markdown and for the JSON document. Measured two ways
// in the same run on the same reports: the budget test that stops rendering
// once the text written so far is over the budget (what build_impact and the
// hook use), and the whole report rendered and counted after every step (the
// baseline). Prints seconds and their ratio; the first should grow linearly
// with the number of callers, the baseline with its square. Other work on
// the machine shows in the absolute figures.
//
// Usage: quorvel_bench_impact_trim [CALLERS...]   (default 1500 4000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "impact/markdown.h"
#include "impact/markdown_internal.h"
#include "impact/report.h"
#include "impact/report_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

quorvel::ImpactReport report_with_callers(int callers, int files) {
  quorvel::ImpactReport r;
  r.name = "repo";
  r.changed_files = {"src/pkg/helpers.py"};
  r.tests_known = true;
  quorvel::ChangedDefinition d;
  d.path = "src/pkg/helpers.py";
  d.symbol = "normalise_path";
  d.lines = "10-40";
  d.kind = "function";
  for (int i = 0; i < callers; ++i) {
    quorvel::ImpactCaller c;
    c.path = "src/app/module_" + std::to_string(i % files) + ".py";
    c.symbol = "handler_" + std::to_string(i);
    c.lines = std::to_string(10 + i) + "-" + std::to_string(20 + i);
    c.weight = 1.0 - i * 1e-5;
    c.evidence = "resolved";
    if (i % 3 == 0) c.tested_by = "tests/test_module_" + std::to_string(i % files) + ".py::test_handler";
    c.sites = {static_cast<uint32_t>(12 + i)};
    d.callers.push_back(c);
  }
  r.changed.push_back(d);
  r.empty = false;
  return r;
}

template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1500, 4000};
  quorvel::impact_json_token_count(report_with_callers(1, 1));  // loads the tokenizer
  for (int callers : sizes) {
    for (int files : {callers, 50}) {
      for (bool markdown : {true, false}) {
        const quorvel::ImpactReport report = report_with_callers(callers, files);
        quorvel::ImpactReport fast = report, whole = report;
        const double t_fast = seconds([&] {
          quorvel::trim_impact_to_budget(fast, 2000,
                                         markdown ? quorvel::ImpactBudgetTest(quorvel::impact_markdown_exceeds)
                                                  : quorvel::ImpactBudgetTest(quorvel::impact_json_exceeds));
        });
        const double t_whole = seconds([&] {
          quorvel::trim_impact_to_budget(whole, 2000,
                                         markdown ? quorvel::ImpactMeasure(quorvel::impact_markdown_token_count)
                                                  : quorvel::ImpactMeasure(quorvel::impact_json_token_count));
        });
        const bool same = markdown ? quorvel::render_impact_markdown(fast, false) ==
                                         quorvel::render_impact_markdown(whole, false)
                                   : quorvel::write_impact_json(fast) == quorvel::write_impact_json(whole);
        std::printf("%6d callers in %6d files, %-8s: %llu removed; early stop %.3f s, whole report %.3f s (x%.1f)%s\n",
                    callers, files, markdown ? "markdown" : "json", static_cast<unsigned long long>(fast.truncated),
                    t_fast, t_whole, t_whole / (t_fast > 0 ? t_fast : 1e-9), same ? "" : "  DIFFERENT REPORTS");
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
