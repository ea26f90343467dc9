#include "pipeline/relevance.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_for_each.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "languages/languages.h"
#include "pipeline/relevance_internal.h"
#include "resource/run_state.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

bool counts_as_import_line(std::string_view line) {
  static constexpr std::array<std::string_view, 6> kStarts = {"import ", "from ", "use ", "#include", "require", "mod "};
  for (std::string_view s : kStarts)
    if (line.starts_with(s)) return true;
  return false;
}

bool line_names_stem(std::string_view line, const std::vector<std::string>& stems) {
  size_t pos = 0;
  while (pos < line.size()) {
    size_t start = pos;
    char32_t cp = next_code_point(line, pos);
    if (!(is_alphanumeric_cp(cp) || cp == U'_')) continue;
    size_t end = pos;
    while (end < line.size()) {
      size_t next = end;
      char32_t c = next_code_point(line, next);
      if (!(is_alphanumeric_cp(c) || c == U'_')) break;
      end = next;
    }
    const std::string_view token = line.substr(start, end - start);
    if (std::binary_search(stems.begin(), stems.end(), token, std::less<>())) return true;
    pos = end;
  }
  return false;
}

}  // namespace

std::vector<std::string> changed_module_stems(const std::vector<std::string>& changed_paths) {
  static constexpr std::array<std::string_view, 5> kIndexNames = {"mod", "lib", "main", "index", "__init__"};
  std::vector<std::string> stems;
  for (const std::string& path : changed_paths) {
    // A listed path's last component is the text after its last "/"; only
    // other paths are split into their components.
    std::string_view name = file_name_at_last_slash(path);
    if (name.empty() || name == "." || name == "..") {
      std::vector<std::string_view> parts = path_components(path);
      if (parts.empty()) continue;
      name = parts.back();
    }
    if (name == "/" || name == "." || name == "..") continue;
    size_t dot = name.rfind('.');
    std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    if (!is_valid_utf8(stem) || stem.size() <= 2) continue;
    bool index_name = false;
    for (std::string_view n : kIndexNames) index_name = index_name || stem == n;
    if (!index_name) stems.emplace_back(stem);
  }
  return stems;
}

const std::vector<std::string>& LazyStems::get() const {
  made_.call([this] {
    stems_ = changed_module_stems(*changed_files_);
    std::sort(stems_.begin(), stems_.end());
    stems_.erase(std::unique(stems_.begin(), stems_.end()), stems_.end());
    made_flag_.store(true);
  });
  return stems_;
}

ImportPredicateContext import_predicate_context(const ScoredState& state, const std::vector<Fragment>& selected) {
  ImportPredicateContext context;
  context.root = state.root;
  const std::vector<std::string>& changed_files = state.change_set.changed_files;
  context.lazy_stems = std::make_shared<const LazyStems>(changed_files);
  // The changed files in path order, then the few selected ones: the set
  // sorts the latter and merges them in.
  // The texts are views into the paths until the set copies them.
  std::deque<std::string> owned;
  std::vector<std::string_view> relevant;
  relevant.reserve(changed_files.size() + selected.size());
  for (const std::string& f : changed_files) relevant.push_back(relative_to_root_view(state.root, f, owned));
  for (const Fragment& f : selected) relevant.push_back(relative_to_root_view(state.root, f.path(), owned));
  context.relevant_paths = SortedPathSet(relevant);
  if (state.run) context.source_store = state.run->source_store();
  return context;
}

namespace {

// Whether the import lines of `bytes` name one of the stems.
bool imports_a_stem(std::string_view bytes, const std::vector<std::string>& stems) {
  // Valid text is read in place; only invalid bytes need the lossy copy.
  std::string lossy;
  std::string_view text = bytes;
  if (!is_valid_utf8(text)) text = lossy = utf8_lossy(text);
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_leading_whitespace(line);
    if (counts_as_import_line(line) && line_names_stem(line, stems)) return true;
  }
  return false;
}

// imports_changed_module with the file's bytes from `read(joined path)`.
template <class Read>
bool imports_changed_module_read(const ImportPredicateContext& context, std::string_view path, Read&& read) {
  if (context.relevant_paths.count(path)) return true;
  if (!is_code_extension(lowercase_extension(path))) return false;
  const std::vector<std::string>& stems = context.lazy_stems ? context.lazy_stems->get() : context.stems;
  if (stems.empty()) return false;
  std::optional<std::string> bytes = read(join_root(context.root, path));
  return bytes && imports_a_stem(*bytes, stems);
}

}  // namespace

bool imports_changed_module(const ImportPredicateContext& context, std::string_view path) {
  return imports_changed_module_read(
      context, path, [&](const std::string& joined) { return read_bytes(context.source_store.get(), joined); });
}

std::function<bool(const std::string&)> relevance_predicate(ImportPredicateContext context) {
  auto shared = std::make_shared<const ImportPredicateContext>(std::move(context));
  return [shared](const std::string& path) { return imports_changed_module(*shared, path); };
}

namespace {

std::vector<std::string> limited_paths(const ScoredState& state) {
  std::vector<std::string> limited;
  for (const LimitedFile& f : state.run->limited_files()) limited.push_back(f.first);
  return limited;
}

// The answers of `limited` (not empty) with `context`, read from `store`.
std::shared_ptr<LimitedImportAnswers> answers_with(const ImportPredicateContext& context,
                                                         const SourceStore* store,
                                                         const std::vector<std::string>& limited) {
  auto answers = std::make_shared<LimitedImportAnswers>();
  try {
    // A changed or selected file is relevant before any answer is looked at:
    // only the others are asked (on a stopped run of a million changed files,
    // the few that are not among them).
    std::vector<std::string_view> asked;
    for (const std::string& path : limited)
      if (!context.relevant_paths.contains(path)) asked.push_back(path);
    // Side by side, each worker reading the files it checks through a batch
    // session of its own, one file at a time: the texts in hand stay within
    // one per worker (the store's session serves one reader at a time).
    std::vector<uint8_t> yes(asked.size(), 0);
    tbb::enumerable_thread_specific<std::unique_ptr<CatFileSession>> sessions;
    const ThreadRunContext caller = ThreadRunContext::capture();
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, asked.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
        const ThreadRunContextGuard on_worker(caller);
        auto read = [&](const std::string& joined) {
          std::unique_ptr<CatFileSession>& session = sessions.local();
          if (!session) session = std::make_unique<CatFileSession>(store->root());
          return read_bytes_through(*store, *session, joined);
        };
        for (size_t i = r.begin(); i != r.end(); ++i)
          yes[i] = imports_changed_module_read(context, asked[i], read) ? 1 : 0;
      });
      // The sessions' children are shut down side by side.
      tbb::parallel_for_each(sessions.begin(), sessions.end(), [](std::unique_ptr<CatFileSession>& session) {
        if (session) session->close();
      });
    });
    for (size_t i = 0; i < asked.size(); ++i) answers->by_path.emplace(asked[i], yes[i] != 0);
  } catch (...) {
    // Whatever was not answered is asked about when it comes.
    answers->by_path.clear();
  }
  return answers;
}

// A path of the context or of `selected` is relevant, a limited file as
// answered, any other path as read when asked about.
std::function<bool(const std::string&)> answered_predicate(std::shared_ptr<const ImportPredicateContext> context,
                                                           std::shared_ptr<const LimitedImportAnswers> answers,
                                                           std::shared_ptr<const SortedPathSet> selected) {
  return [context, answers, selected](const std::string& asked) {
    if (context->relevant_paths.count(asked) || selected->count(asked)) return true;
    const auto it = answers->by_path.find(asked);
    return it != answers->by_path.end() ? it->second : imports_changed_module(*context, asked);
  };
}

}  // namespace

std::shared_ptr<const LimitedImportAnswers> limited_import_answers(const ScoredState& state) {
  std::shared_ptr<SourceStore> held = state.run ? state.run->source_store() : nullptr;
  if (!held) return nullptr;
  const std::vector<std::string> limited = limited_paths(state);
  // The context, a set of every changed path, is made only for files to ask
  // about.
  if (limited.empty()) return std::make_shared<LimitedImportAnswers>();
  // The changed files' context: a selected file is relevant whatever it
  // imports, which the predicate checks first.
  auto context = std::make_shared<const ImportPredicateContext>(import_predicate_context(state, {}));
  std::shared_ptr<LimitedImportAnswers> answers = answers_with(*context, held.get(), limited);
  answers->context = std::move(context);
  return answers;
}

std::function<bool(const std::string&)> limited_file_relevance(const ScoredState& state,
                                                                const std::vector<Fragment>& selected) {
  std::shared_ptr<SourceStore> held = state.run ? state.run->source_store() : nullptr;
  const std::vector<std::string> limited = held ? limited_paths(state) : std::vector<std::string>();
  if (limited.empty()) return limited_file_relevance(state, selected, limited_import_answers(state));
  // Files to ask about: one context (every changed path, and the selected
  // ones) answers them and then the predicate, made once rather than twice.
  // A selected file the answers read is relevant all the same, as the
  // predicate looks at the context's paths first.
  auto context = std::make_shared<const ImportPredicateContext>(import_predicate_context(state, selected));
  return answered_predicate(context, answers_with(*context, held.get(), limited),
                            std::make_shared<const SortedPathSet>());
}

std::function<bool(const std::string&)> limited_file_relevance(const ScoredState& state,
                                                                const std::vector<Fragment>& selected,
                                                                std::shared_ptr<const LimitedImportAnswers> answers) {
  // Answers made with the changed files' context share it: only the
  // selected files are added, as a set of their own.
  if (answers && answers->context) {
    std::deque<std::string> owned;
    std::vector<std::string_view> paths;
    for (const Fragment& f : selected) paths.push_back(relative_to_root_view(state.root, f.path(), owned));
    return answered_predicate(answers->context, answers, std::make_shared<const SortedPathSet>(paths));
  }
  // The context (a set of every changed path, and the changed modules'
  // stems) is made at the first question: a run that limited no file asks
  // none, and a change of a million files would otherwise pay for it after
  // its deadline.
  // The selection is kept with the predicate (callers pass temporaries);
  // the state must outlive it.
  struct Lazy {
    OnceFlag once;
    std::vector<Fragment> selected;
    std::function<bool(const std::string&)> made;
  };
  auto lazy = std::make_shared<Lazy>();
  lazy->selected = selected;
  const ScoredState* held_state = &state;
  return [lazy, held_state, answers](const std::string& path) {
    lazy->once.call([&] {
      ImportPredicateContext made = import_predicate_context(*held_state, lazy->selected);
      lazy->selected = {};
      if (!made.source_store || !answers) {
        lazy->made = relevance_predicate(std::move(made));
        return;
      }
      lazy->made = answered_predicate(std::make_shared<const ImportPredicateContext>(std::move(made)), answers,
                                      std::make_shared<const SortedPathSet>());
    });
    return lazy->made(path);
  };
}

}  // namespace quorvel
