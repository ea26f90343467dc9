#pragma once
// Which limited files matter for the change at hand: a changed file, a
// selected fragment's file, or a code file that imports one of the changed
// modules. The coverage of the context document and the limits of the
// locate document report only those.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "scoring/scored_state.h"
#include "source/source_store.h"
#include "types/fragment.h"
#include "util/paths.h"
#include "util/once_flag.h"

namespace quorvel {

// The changed-module stems of a list of changed files, made at their first
// use (once, whichever thread asks first): a limited file that is a changed
// or selected file needs none, and a stopped change of a million files
// limits only such files as a rule.
class LazyStems {
 public:
  // `changed_files` outlives this.
  explicit LazyStems(const std::vector<std::string>& changed_files) : changed_files_(&changed_files) {}
  const std::vector<std::string>& get() const;
  bool made() const { return made_flag_.load(); }

 private:
  const std::vector<std::string>* changed_files_;
  mutable OnceFlag made_;
  mutable std::atomic<bool> made_flag_{false};
  mutable std::vector<std::string> stems_;
};

struct ImportPredicateContext {
  std::string root;
  std::vector<std::string> stems;  // changed-module stems, sorted without repeats
  // When set, the stems are these (made when first asked) and `stems` is not read.
  std::shared_ptr<const LazyStems> lazy_stems;
  SortedPathSet relevant_paths;    // repository-relative
  std::shared_ptr<SourceStore> source_store;       // null: the file system
};

// From the state's changed files and the selected fragments' files. Its
// stems are made from the state's changed files at their first use: the
// context is asked only while the state lives.
ImportPredicateContext import_predicate_context(const ScoredState& state, const std::vector<Fragment>& selected);

// The predicate as a callable that owns its context.
std::function<bool(const std::string&)> relevance_predicate(ImportPredicateContext context);

// Whether each of the run's limited files that is not a changed file imports
// a changed module, at the store's revision, read side by side (the
// selection plays no part in it); none in the working tree, whose files are
// read when asked about. A changed file is relevant without an answer.
struct LimitedImportAnswers {
  std::unordered_map<std::string, bool> by_path;
  // The context that answered them (the changed files'), which the predicate
  // then shares; null when nothing was asked.
  std::shared_ptr<const ImportPredicateContext> context;
};
std::shared_ptr<const LimitedImportAnswers> limited_import_answers(const ScoredState& state);

// The predicate for the limits the state's run recorded, with the context of
// the state and `selected`: a changed or selected file is relevant, a limited
// file as `answers` says, any other path as read when asked about. Without
// answers, limited_import_answers gives them. The context is made at the
// predicate's first question, from `state` and a copy of `selected`: it is
// asked only while `state` lives.
std::function<bool(const std::string&)> limited_file_relevance(const ScoredState& state,
                                                                const std::vector<Fragment>& selected);
std::function<bool(const std::string&)> limited_file_relevance(const ScoredState& state,
                                                                const std::vector<Fragment>& selected,
                                                                std::shared_ptr<const LimitedImportAnswers> answers);

}  // namespace quorvel
