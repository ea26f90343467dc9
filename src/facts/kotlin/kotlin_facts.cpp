/*
 * Turns Kotlin sources into shared read-only fact records and finds declarations and local
 * bindings in them by name and position. A request hashes the text and asks the memo; on a miss it
 * parses, walks the tree and stores the result. A reader registered while the program loads fills
 * the same memo from trees parsed elsewhere. Because the lock is let go between lookup and store,
 * two threads may work on the same text at once, and the later store then replaces the earlier.
 */
#include "facts/kotlin/kotlin_facts.h"

#include "facts/kotlin/kotlin_facts_internal.h"
#include "facts/kotlin/kotlin_walker.h"
#include "parsers/grammars.h"
#include "parsers/parse_caches.h"
#include "parsers/tree_sitter_strategy.h"
#include "util/immortal.h"

namespace quorvel {

bool is_type_declaration_kind(std::string_view kind) {
  return kind == "class" || kind == "object" || kind == "interface" || kind == "companion" || kind == "typealias";
}

// Both end lines count. Width is compared in bytes, since nested declarations can share their
// lines: with a class at bytes 0 to 200 and its constructor of the same name at 10 to 40, a shared
// line gives the constructor. On equal widths the first in the span wins.
const KotlinDeclaration* kotlin_declaration_named_at_line(std::span<const KotlinDeclaration> declarations,
                                                          std::string_view name, uint32_t line) {
  const KotlinDeclaration* best = nullptr;
  uint64_t best_width = 0;
  for (const KotlinDeclaration& d : declarations) {
    if (d.name != name || line < d.start_line || line > d.end_line) continue;
    const uint64_t width = d.end_byte > d.start_byte ? d.end_byte - d.start_byte : 0;
    if (best == nullptr || width < best_width) {
      best = &d;
      best_width = width;
    }
  }
  return best;
}

const KotlinLocalBinding* kotlin_scope_named_at_offset(std::span<const KotlinLocalBinding> locals,
                                                       std::string_view name, uint64_t offset) {
  const KotlinLocalBinding* best = nullptr;
  uint64_t best_width = 0;
  for (const KotlinLocalBinding& b : locals) {
    // The scope is half-open: with scope 10 to 50 and visible_from 20, offsets 20 to 49 match. The
    // narrowest match is the innermost one, so a shadowing binding wins over the outer.
    if (b.name != name || offset < b.visible_from || offset < b.scope_start || offset >= b.scope_end) continue;
    const uint64_t width = b.scope_end > b.scope_start ? b.scope_end - b.scope_start : 0;
    if (best == nullptr || width < best_width) {
      best = &b;
      best_width = width;
    }
  }
  return best;
}

std::optional<KotlinFactsPtr> KotlinFactsMemo::get(uint64_t key) const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (broken_) return std::nullopt;
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void KotlinFactsMemo::put(uint64_t key, KotlinFactsPtr facts) noexcept {
  // Entries that leave the memo are released after the lock is let go.
  std::unordered_map<uint64_t, KotlinFactsPtr> dropped;
  KotlinFactsPtr replaced;
  // Declared last and so destroyed first: the mutex is free again before dropped and replaced
  // release their facts.
  std::lock_guard<std::mutex> lock(mutex_);
  if (broken_) return;
  try {
    // Checked without asking whether the key is already there: a memo of capacity 2 holding A and
    // B is emptied by a new put of A and then holds A alone.
    if (map_.size() >= capacity_) dropped.swap(map_);
    // Passes a copy of the pointer, so that facts can still be moved into an entry that already
    // exists.
    auto [it, inserted] = map_.try_emplace(key, facts);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = std::move(facts);
    }
  } catch (...) {
    broken_ = true;
  }
}

size_t KotlinFactsMemo::size() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_.size();
}

bool KotlinFactsMemo::is_broken() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return broken_;
}

void KotlinFactsMemo::mark_broken() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  broken_ = true;
}

// The memo shared by the whole process (8192 entries).
static KotlinFactsMemo& kotlin_facts_memo() {
  static Immortal<KotlinFactsMemo> memo(kKotlinFactsMemoCapacity);
  return *memo;
}

KotlinFactsPtr kotlin_facts_from_tree(const TSTree* tree, std::string_view source, KotlinFactsMemo& memo) {
  if (tree == nullptr) return std::make_shared<const KotlinFacts>();  // nothing known, nothing stored
  KotlinFactsPtr facts = std::make_shared<const KotlinFacts>(walk_kotlin_tree(ts_tree_root_node(tree), source));
  // The key covers the text alone, so source has to be the text the tree was parsed from;
  // otherwise later requests for that text would get the facts of another.
  memo.put(content_hash(source), facts);
  return facts;
}

KotlinFactsPtr kotlin_facts_from_tree(const TSTree* tree, std::string_view source) {
  return kotlin_facts_from_tree(tree, source, kotlin_facts_memo());
}

std::optional<KotlinFactsPtr> kotlin_facts(std::string_view source, KotlinFactsMemo& memo) {
  if (auto cached = memo.get(content_hash(source))) return cached;
  // The memo's lock is not held while parsing or walking.
  const TSLanguage* grammar = grammar_for_name("kotlin");
  if (grammar == nullptr) return std::nullopt;
  TreePtr tree = parse_with_cached_parser("kotlin", grammar, source);
  if (!tree) return std::nullopt;
  return kotlin_facts_from_tree(tree.get(), source, memo);
}

std::optional<KotlinFactsPtr> kotlin_facts(std::string_view source) { return kotlin_facts(source, kotlin_facts_memo()); }

size_t kotlin_facts_memo_size() { return kotlin_facts_memo().size(); }

namespace {

// Every Kotlin tree the tree-sitter strategy parses fills the memo, so that
// binding seldom parses a Kotlin file again. Registered while the program
// loads, by the file that holds the memo: whatever can read the memo has it.
[[maybe_unused]] const bool kReadsParsedKotlinTrees = [] {
  // Storing in the memo is the whole purpose here, so the returned pointer is dropped.
  register_parsed_tree_reader("kotlin", [](const TSTree* tree, std::string_view source) {
    (void)kotlin_facts_from_tree(tree, source);
  });
  return true;
}();

}  // namespace

}  // namespace quorvel
