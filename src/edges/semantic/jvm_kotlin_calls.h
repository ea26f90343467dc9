#pragma once
// The Kotlin pass of the JVM builder: the calls that a Kotlin file's facts
// record inside each fragment are matched by name against the Kotlin
// fragments declaring that name, and each candidate is graded by the
// call-site binding of the name-binding layer; only the surest grade links.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bindings/call_site.h"
#include "edges/base.h"
#include "edges/helpers_semantic.h"
#include "facts/kotlin/kotlin_facts.h"
#include "kotlin_bindings/kotlin_cache.h"
#include "source/source_store.h"

namespace quorvel {

// The name-binding services the pass reads, for one build (one facts cache
// made from the repository root and the thread's source store). Paths are
// root-relative with "/" separators. An interface, so that a test can grade
// call sites its own way.
class KotlinCallSites {
 public:
  virtual ~KotlinCallSites() = default;
  // The facts of a file (the pass reads its call references); none when the
  // file cannot be read or parsed.
  virtual std::optional<KotlinFactsPtr> file_facts(const std::string& path) = 0;
  // The narrowest declaration named `name` whose lines hold `line`.
  virtual std::optional<KotlinTarget> declaration_at_line(const std::string& path, std::string_view name,
                                                          uint32_t line) = 0;
  // The grade of the calls to `target` inside lines start..end of
  // `caller_path` (Ungraded when none was graded); only Binds links.
  virtual BindingGrade call_site_grade(const std::string& caller_path, uint32_t start, uint32_t end,
                              const KotlinTarget& target) = 0;
};

// The binding layer's services over a facts cache of `root` read through
// `store` (none: the working tree).
std::unique_ptr<KotlinCallSites> make_kotlin_call_sites(std::string_view root, std::shared_ptr<SourceStore> store);

// `path` below `root` (compared component by component) with "\" turned into
// "/"; a path outside the root unchanged.
std::string jvm_relative_path(std::string_view root, std::string_view path);

using KotlinCallSitesFactory = std::function<std::unique_ptr<KotlinCallSites>()>;

// The pass over the JVM fragments. The services are made only when there is
// a root and some Kotlin fragment declares a name; without them nothing is
// linked. The build's poller is polled before each Kotlin fragment, at
// positions counted on from `step`; false when the run said stop.
bool link_kotlin_call_sites(std::span<const Fragment* const> jvm_fragments, RepoRoot root,
                            const KotlinCallSitesFactory& make_sites, double weight, double reverse_factor,
                            EdgeMap& edges, FragmentPoller& poller, size_t& step);

}  // namespace quorvel
