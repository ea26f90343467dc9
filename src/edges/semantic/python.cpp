// Python import reader, edges and related files.
#include "edges/semantic/python.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "bindings/python_imports.h"
#include "edges/helpers_fanout.h"
#include "edges/helpers_names.h"
#include "edges/helpers_semantic.h"
#include "edges/parallel.h"
#include "edges/related_stop.h"
#include "edges/semantic/python_internal.h"
#include "edges/weights.h"
#include "languages/languages.h"
#include "resource/run_state.h"
#include "types/arena_texts.h"
#include "types/identifiers.h"
#include "util/immortal.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

using SV = std::string_view;

const LazyRegex kDefinition(R"re((?m)^\s*(?:def|class|async\s+def)\s+([A-Za-z_]\w*))re");
// A name starts where no word character comes before it: the same as a word
// boundary before a letter, but spelled so that the engine can skip ahead
// to the possible first characters instead of testing a boundary at every
// position. Likewise a greedy run of word characters ends at a boundary.
const LazyRegex kCall(R"re((?<!\w)([A-Za-z_]\w*)\s*\()re");
const LazyRegex kCapitalised(R"re((?<!\w)([A-Z]\w*)(?!\w))re");
const LazyRegex kDottedName(R"re(^[\w.]+$)re");

constexpr SV kKeywordsText =
    "if for while return def class import from as with try except finally raise pass break continue yield lambda "
    "assert del elif else global nonlocal and or not is in async await True False None print len range type list "
    "dict set tuple str int float bool super isinstance hasattr getattr setattr property staticmethod classmethod";

constexpr double kNearFactor = 1.5;
constexpr double kFarFactor = 0.2;
constexpr double kImportWeight = 0.75;
constexpr double kReverseFactor = 0.5;
constexpr size_t kMaxDefinitionFiles = 8;
constexpr size_t kMaxNameUsers = 64;  // more users than this: a widely used name

const std::unordered_set<SV>& python_keywords() {
  static const Immortal<std::unordered_set<SV>> words(word_set(kKeywordsText));
  return *words;
}

PythonImports imports_of_statements(std::span<const PythonImportStatement> statements, SV file_path,
                                    RepoRoot root) {
  PythonImports out;
  for (const PythonImportStatement& s : statements) {
    if (s.from_module) {
      const std::optional<std::string> module = resolve_relative_module(*s.from_module, file_path, root);
      if (!module) continue;
      add_module_prefixes(out.modules, *module);
      std::vector<std::string> names;
      for (const std::vector<std::string>& words : s.pieces)
        if (!words.empty() && words[0] != "*") names.push_back(words[0]);
      out.from_imports.emplace_back(*module, std::move(names));
    } else {
      for (const std::vector<std::string>& words : s.pieces)
        if (!words.empty() && kDottedName->is_match(words[0])) add_module_prefixes(out.modules, words[0]);
    }
  }
  return out;
}

bool is_ascii(SV text) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    high |= w;
  }
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ULL) == 0;
}

// Byte classes of ASCII text: the word characters of the patterns, and the
// white space of their "\s" (tab, line feed, vertical tab, form feed,
// carriage return, space).
struct AsciiClasses {
  bool word[128] = {}, space[128] = {};
  AsciiClasses() {
    for (unsigned c = 0; c < 128; ++c) word[c] = is_ascii_word_byte(static_cast<unsigned char>(c));
    for (char c : SV("\t\n\v\f\r ")) space[static_cast<unsigned char>(c)] = true;
  }
};

// Every name followed by "(" (`call`, keywords included) and every word
// starting with an ASCII capital (`capitalised`), as views of the text,
// repeats included, in no fixed order. In ASCII text both are the maximal
// runs of word characters that start with a letter or "_": the text is read
// once, run by run, with the matches of the two patterns. Other text is
// left to the patterns.
template <class Call, class Capitalised>
void for_each_name_use(SV text, Call&& call, Capitalised&& capitalised) {
  if (!is_ascii(text)) {
    kCall->for_each(text, [&](const RegexMatch& m) { return call(m.group(text, 1)), true; });
    kCapitalised->for_each(text, [&](const RegexMatch& m) { return capitalised(m.group(text, 1)), true; });
    return;
  }
  static const AsciiClasses classes;
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char first = static_cast<unsigned char>(text[i]);
    if (!classes.word[first]) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < n && classes.word[static_cast<unsigned char>(text[i])]) ++i;
    if (first >= '0' && first <= '9') continue;
    const SV word = text.substr(start, i - start);
    if (first >= 'A' && first <= 'Z') capitalised(word);
    size_t after = i;
    while (after < n && classes.space[static_cast<unsigned char>(text[after])]) ++after;
    if (after < n && text[after] == '(') call(word);
  }
}

// The name of every definition line (`def`, `class`, `async def`, after
// any white space from a line start, line breaks included), repeats
// included, in text order. ASCII text is read line by line with the
// pattern's steps: from each line start not inside an earlier match, the
// white space, the keyword, at least one white space, and the longest run of
// word characters that starts with a letter or "_". Other text is left to
// the pattern.
template <class F>
void for_each_definition_name(SV text, F&& f) {
  if (!is_ascii(text)) {
    kDefinition->for_each(text, [&](const RegexMatch& m) { return f(m.group(text, 1)), true; });
    return;
  }
  static const AsciiClasses classes;
  const size_t n = text.size();
  auto spaces_from = [&](size_t i) {
    while (i < n && classes.space[static_cast<unsigned char>(text[i])]) ++i;
    return i;
  };
  auto at = [&](size_t i, SV word) { return text.substr(std::min(i, n), word.size()) == word; };
  for (size_t line = 0;;) {
    const size_t i = spaces_from(line);
    size_t keyword_end = SV::npos;
    if (at(i, "def")) {
      keyword_end = i + 3;
    } else if (at(i, "class")) {
      keyword_end = i + 5;
    } else if (at(i, "async")) {
      const size_t j = spaces_from(i + 5);
      if (j > i + 5 && at(j, "def")) keyword_end = j + 3;
    }
    size_t match_end = line;
    if (keyword_end != SV::npos) {
      const size_t name = spaces_from(keyword_end);
      const unsigned char c = name < n ? static_cast<unsigned char>(text[name]) : 0;
      if (name > keyword_end && (c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
        size_t end = name + 1;
        while (end < n && classes.word[static_cast<unsigned char>(text[end])]) ++end;
        f(text.substr(name, end - name));
        match_end = end;
      }
    }
    const size_t feed = text.find('\n', match_end);
    if (feed == SV::npos) return;
    line = feed + 1;
  }
}

}  // namespace

std::unordered_set<std::string> python_definition_names(std::string_view text) {
  std::unordered_set<std::string> out;
  for_each_definition_name(text, [&](SV name) { out.emplace(name); });
  return out;
}

bool is_python_path(std::string_view path) { return python_extensions().count(lowercase_extension(path)) > 0; }

void add_module_prefixes(std::unordered_set<std::string>& modules, std::string_view module) {
  size_t dot = 0;
  while ((dot = module.find('.', dot)) != SV::npos) modules.emplace(module.substr(0, dot++));
  modules.emplace(module);
}

std::optional<std::string> resolve_relative_module(std::string_view specifier, std::string_view file_path,
                                                   RepoRoot root) {
  if (!specifier.starts_with('.')) return std::string(specifier);
  const size_t dots = specifier.find_first_not_of('.') == SV::npos ? specifier.size() : specifier.find_first_not_of('.');
  const SV rest = specifier.substr(dots);
  std::vector<SV> parts = path_components(file_path);
  // Each dot climbs one level; a path without components (the empty path or
  // the root itself) has no parent.
  const size_t floor = !parts.empty() && parts.front() == "/" ? 1 : 0;
  if (parts.size() < floor + dots) return std::nullopt;
  parts.resize(parts.size() - dots);
  std::string directory;
  for (SV p : parts) {
    if (!directory.empty() && directory != "/") directory += '/';
    directory.append(p);
  }
  const std::string base = relative_module_path(directory, root);
  if (base.empty()) return rest.empty() ? std::nullopt : std::optional<std::string>(std::string(rest));
  return rest.empty() ? base : base + "." + std::string(rest);
}

PythonImports read_python_imports(std::string_view text, std::string_view file_path, RepoRoot root) {
  return imports_of_statements(python_import_statements(text), file_path, root);
}

std::unordered_set<std::string> python_call_names(std::string_view text) {
  std::unordered_set<std::string> out;
  const auto& keywords = python_keywords();
  for_each_name_use(
      text,
      [&](SV name) {
        if (!keywords.count(name)) out.emplace(name);
      },
      [](SV) {});
  return out;
}

std::unordered_set<std::string> python_capitalised_names(std::string_view text) {
  std::unordered_set<std::string> out;
  for_each_name_use(text, [](SV) {}, [&](SV name) { out.emplace(name); });
  return out;
}

namespace {

// What one fragment's text says about definitions and imports, read once
// and on any thread. (Its uses are read later, against the defined names.)
struct PythonFragmentFacts {
  // Views of the text, each once, with their `short_text_hash` (worked out
  // here, in parallel, for the serial numbering).
  std::vector<std::pair<SV, uint64_t>> definitions;
  PythonImports imports;
  // Local name -> (module specifier resolved, imported name), for bindings
  // that rename, in the order of the bindings.
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> aliases;
};

PythonFragmentFacts read_fragment_facts(const Fragment& f, RepoRoot root) {
  PythonFragmentFacts out;
  const SV text = content_of(f);
  for_each_definition_name(text, [&](SV name) { out.definitions.emplace_back(name, short_text_hash(name)); });
  std::sort(out.definitions.begin(), out.definitions.end());
  out.definitions.erase(std::unique(out.definitions.begin(), out.definitions.end()), out.definitions.end());
  const std::vector<PythonImportStatement> statements = python_import_statements(text);
  out.imports = imports_of_statements(statements, f.path(), root);
  for (const auto& [local, binding] : python_import_bindings(statements).bindings) {
    if (!binding.imported_name || local == *binding.imported_name) continue;
    if (std::optional<std::string> module = resolve_relative_module(binding.module, f.path(), root))
      out.aliases.push_back({local, {std::move(*module), *binding.imported_name}});
  }
  return out;
}

constexpr uint32_t kNone = UINT32_MAX;
// A use of a name, in the lists of a fragment's name groups: a defined name
// (its number), or an alias (the top bit) with the fragment it leads to.
constexpr uint32_t kAliasBit = 0x80000000u;

uint64_t pair_key(uint32_t source, uint32_t target) { return (static_cast<uint64_t>(source) << 32) | target; }

using Fragments = std::vector<const Fragment*>;

// Lists of numbers side by side in one array: list k is
// items[start[k], start[k + 1]).
struct PackedLists {
  std::vector<uint32_t> start{0}, items;
  std::span<const uint32_t> operator[](size_t k) const {
    return {items.data() + start[k], items.data() + start[k + 1]};
  }
};

// The numbered tables of one build. Defined names are views of the
// fragments' texts; alias keys view the strings of the fragments' facts: the
// build empties those tables before it drops the facts.
struct PythonTables {
  // The per-module and per-file tables live in arenas (one per table filled
  // on a thread of its own): a build stopped with them full lets go of a few
  // large blocks rather than of one or two per file on its thread. The
  // tables by module, with their module names, are never destroyed.
  Arena module_arena, import_arena;
  // Fragment numbers, and files with their modules.
  std::vector<uint32_t> number, file_of;
  std::vector<SV> files;
  std::vector<uint32_t> representative;  // per file: its representative fragment
  std::vector<uint32_t> module_of_file;  // kNone: the file has no module
  std::pmr::unordered_map<SV, uint32_t>& module_numbers =
      arena_table<std::pmr::unordered_map<SV, uint32_t>>(module_arena);
  std::pmr::vector<std::pmr::vector<uint32_t>> file_imported_modules{&import_arena};  // sorted, unique
  // Defined names.
  NameNumbers names;
  std::vector<uint8_t> keyword;  // per name: a word that call names leave out
  PackedLists own_names;  // per fragment, sorted
  PackedLists definers;   // per name, the defining fragments in order
  std::vector<uint8_t> definer_files;  // per name: its defining files, counted up to one past the limit
  std::vector<uint8_t> too_many_definers;
  // Per module.
  std::vector<uint32_t> module_representative;
  // (module, name) -> fragment
  std::pmr::unordered_map<uint64_t, uint32_t>& module_definitions =
      arena_table<std::pmr::unordered_map<uint64_t, uint32_t>>(module_arena);
  std::vector<std::unordered_map<SV, uint32_t>> file_aliases;
  // Per file, bit (hash & 63) set for the `short_text_hash` of each alias:
  // a name whose bit is clear is no alias of the file.
  std::vector<uint64_t> file_alias_bits;

  uint32_t module_number(const std::string& module) const {
    const uint32_t* id = find_in(module_numbers, module);
    return id ? *id : kNone;
  }
  uint32_t module_definition(const std::string& module, const std::string& name) const {
    const uint32_t m = module_number(module);
    const uint32_t id = m == kNone ? kNone : names.find(name);
    if (id == kNone) return kNone;
    const uint32_t* def = find_in(module_definitions, pair_key(m, id));
    return def ? number[*def] : kNone;
  }
};

// Fragments with equal ids share the number of the first (the edge map
// tells pairs apart by id alone: `key` holds each fragment's number in the
// map, equal for equal ids); files with their modules and representatives.
// A run given is looked at every 4,096 fragments; once it stops, the tables
// are left part-filled (the build then answers no edges).
void number_fragments_and_files(const Fragments& py, RepoRoot root, const std::vector<uint32_t>& key, PythonTables& t,
                                RunState* run) {
  const size_t n = py.size();
  t.number.resize(n);
  t.file_of.resize(n);
  std::vector<uint32_t> first_with_key(n == 0 ? 0 : *std::max_element(key.begin(), key.end()) + size_t{1}, kNone);
  Arena arena;  // never-destroyed tables, one block per many files
  auto& file_numbers = arena_table<std::pmr::unordered_map<SV, uint32_t>>(arena);
  for (size_t i = 0; i < n; ++i) {
    if (run && step_due(i, kStopPeriods.items) && run_stop_requested(*run)) return;
    uint32_t& first = first_with_key[key[i]];
    if (first == kNone) first = static_cast<uint32_t>(i);
    t.number[i] = first;
    // The fragments of a file mostly come one after another, sharing the
    // path's text.
    if (i > 0 && py[i]->id.path == py[i - 1]->id.path) {
      t.file_of[i] = t.file_of[i - 1];
    } else {
      auto [it, fresh] = file_numbers.try_emplace(SV(py[i]->path()), static_cast<uint32_t>(t.files.size()));
      if (fresh) {
        t.files.push_back(py[i]->path());
        t.representative.push_back(static_cast<uint32_t>(i));
        const std::string m = relative_module_path(py[i]->path(), root);
        uint32_t module = kNone;
        if (!m.empty()) {
          auto listed = t.module_numbers.find(m);
          if (listed == t.module_numbers.end())
            listed = t.module_numbers.try_emplace(keep_text(t.module_arena, m), static_cast<uint32_t>(t.module_numbers.size()))
                     .first;
          module = listed->second;
        }
        t.module_of_file.push_back(module);
      }
      t.file_of[i] = it->second;
    }
    uint32_t& rep = t.representative[t.file_of[i]];
    if (better_representative(*py[i], *py[rep])) rep = static_cast<uint32_t>(i);
  }
}

// The modules each file imports, as far as they are some file's module.
void index_imported_modules(const std::vector<PythonFragmentFacts>& facts, PythonTables& t) {
  t.file_imported_modules.resize(t.files.size());
  for (size_t i = 0; i < facts.size(); ++i)
    for (const std::string& m : facts[i].imports.modules)
      if (const uint32_t id = t.module_number(m); id != kNone) t.file_imported_modules[t.file_of[i]].push_back(id);
  for (auto& list : t.file_imported_modules) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
}

// Defined names: each fragment's own names, their definers in fragment
// order, and per name the files defining it (counted up to one past the
// limit) and whether more distinct fragments define it than a use may link
// to (it then links to none of them).
void index_definitions(const Fragments& py, const std::vector<PythonFragmentFacts>& facts, PythonTables& t) {
  const size_t n = py.size();
  std::vector<uint32_t>& own = t.own_names.items;
  t.own_names.start.resize(n + 1);
  for (size_t i = 0; i < n; ++i) {
    const auto begin = static_cast<std::ptrdiff_t>(own.size());
    for (const auto& [name, hash] : facts[i].definitions) own.push_back(t.names.insert(name, hash).first);
    std::sort(own.begin() + begin, own.end());
    own.erase(std::unique(own.begin() + begin, own.end()), own.end());
    t.own_names.start[i + 1] = static_cast<uint32_t>(own.size());
  }
  const size_t names = t.names.size();
  std::vector<uint32_t>& start = t.definers.start;
  start.assign(names + 1, 0);
  for (uint32_t id : own) ++start[id + 1];
  for (size_t id = 0; id < names; ++id) start[id + 1] += start[id];
  std::vector<uint32_t> next(start.begin(), start.end() - 1);
  t.definers.items.resize(own.size());
  for (size_t i = 0; i < n; ++i)
    for (uint32_t id : t.own_names[i]) t.definers.items[next[id]++] = static_cast<uint32_t>(i);
  t.keyword.resize(names);
  t.definer_files.resize(names);
  t.too_many_definers.resize(names);
  const auto& keywords = python_keywords();
  parallel_each(names, [&](size_t id) {
    t.keyword[id] = keywords.count(t.names.name(static_cast<uint32_t>(id))) > 0;
    const std::span<const uint32_t> list = t.definers[id];
    uint32_t files[kMaxDefinitionFiles + 1];
    size_t count = 0;
    for (uint32_t d : list) {
      if (count > kMaxDefinitionFiles) break;
      if (std::find(files, files + count, t.file_of[d]) == files + count) files[count++] = t.file_of[d];
    }
    t.definer_files[id] = static_cast<uint8_t>(count);
    t.too_many_definers[id] = too_many_fragments(list, [&](uint32_t d) -> const FragmentId& { return py[d]->id; });
  });
}

// Per module: the representative of its first file, and for each name the
// defining fragment of smallest span (the first on ties).
void index_module_definitions(const Fragments& py, PythonTables& t) {
  auto span_of = [](const FragmentId& id) { return id.end_line > id.start_line ? id.end_line - id.start_line : 0; };
  t.module_representative.assign(t.module_numbers.size(), kNone);
  for (size_t i = 0; i < py.size(); ++i) {
    const uint32_t m = t.module_of_file[t.file_of[i]];
    if (m == kNone) continue;
    if (t.module_representative[m] == kNone) t.module_representative[m] = t.number[t.representative[t.file_of[i]]];
    for (uint32_t d : t.own_names[i]) {
      auto [it, fresh] = t.module_definitions.try_emplace(pair_key(m, d), static_cast<uint32_t>(i));
      if (!fresh && span_of(py[it->second]->id) > span_of(py[i]->id)) it->second = static_cast<uint32_t>(i);
    }
  }
}

// Aliases by file (a later fragment of the file replaces an earlier alias),
// each with the fragment it leads to.
void index_aliases(const std::vector<PythonFragmentFacts>& facts, PythonTables& t) {
  t.file_aliases.resize(t.files.size());
  t.file_alias_bits.assign(t.files.size(), 0);
  for (size_t i = 0; i < facts.size(); ++i) {
    for (const auto& [local, target] : facts[i].aliases) {
      t.file_aliases[t.file_of[i]].insert_or_assign(SV(local), t.module_definition(target.first, target.second));
      t.file_alias_bits[t.file_of[i]] |= uint64_t{1} << (short_text_hash(local) & 63);
    }
  }
}

// Each fragment's name groups as uses (a defined name's number, or an alias
// with its target), the defined names it uses whatever their kind, and the
// targets of its imports.
struct Uses {
  std::vector<uint32_t> groups[3];
  std::vector<uint32_t> names;
  std::vector<uint32_t> imports;
};

// Removes from the sorted list `from` the members of the sorted list `of`.
void forget_members(std::vector<uint32_t>& from, const std::vector<uint32_t>& of) {
  auto kept = from.begin();
  auto other = of.begin();
  for (uint32_t x : from) {
    while (other != of.end() && *other < x) ++other;
    if (other == of.end() || *other != x) *kept++ = x;
  }
  from.erase(kept, from.end());
}

// The call and capitalised names are scanned here, each match looked up at
// once: only defined names and aliases are kept, each once per group.
std::vector<Uses> read_uses(const Fragments& py, const std::vector<PythonFragmentFacts>& facts, const PythonTables& t,
                            const double (&group_weights)[3]) {
  const size_t n = py.size();
  std::vector<Uses> uses(n);
  const auto& keywords = python_keywords();
  auto read = [&](size_t i, const std::vector<std::string_view>& identifiers) {
    const Fragment& f = *py[i];
    const PythonFragmentFacts& fact = facts[i];
    Uses& u = uses[i];
    const auto& aliases = t.file_aliases[t.file_of[i]];
    const uint64_t alias_bits = t.file_alias_bits[t.file_of[i]];
    const std::span<const uint32_t> own = t.own_names[i];
    auto use = [&](std::vector<uint32_t>& out, SV name, bool call) {
      // One hash for both lookups; the file's aliases are looked at only
      // when the name's bit says it may be one.
      const uint64_t hash = short_text_hash(name);
      const uint32_t id = t.names.find(name, hash);
      const uint32_t* target = (alias_bits >> (hash & 63)) & 1 ? find_in(aliases, name) : nullptr;
      if (id == kNone && !target) return;
      if (call && (id != kNone ? t.keyword[id] != 0 : keywords.count(name) > 0)) return;
      if (id != kNone && std::binary_search(own.begin(), own.end(), id)) return;
      if (id != kNone) u.names.push_back(id);
      if (target) {
        if (*target != kNone) out.push_back(kAliasBit | *target);
      } else {
        out.push_back(id);
      }
    };
    const SV text = content_of(f);
    for_each_name_use(
        text, [&](SV name) { use(u.groups[0], name, true); }, [&](SV name) { use(u.groups[2], name, false); });
    for (const std::string_view name : identifiers) use(u.groups[1], name, false);
    for (std::vector<uint32_t>& group : u.groups) {
      std::sort(group.begin(), group.end());
      group.erase(std::unique(group.begin(), group.end()), group.end());
    }
    // A use in two groups leads to the same targets with the same factors
    // from both, so only the group of the larger weight (the earlier of
    // equal ones) can store anything: the other forgets it.
    for (int g = 0; g < 3; ++g)
      for (int h = 0; h < 3; ++h)
        if (h != g && (group_weights[h] > group_weights[g] || (group_weights[h] == group_weights[g] && h < g)))
          forget_members(u.groups[g], u.groups[h]);
    std::sort(u.names.begin(), u.names.end());
    u.names.erase(std::unique(u.names.begin(), u.names.end()), u.names.end());
    for (const std::string& m : fact.imports.modules)
      if (const uint32_t id = t.module_number(m); id != kNone && t.module_representative[id] != kNone)
        u.imports.push_back(t.module_representative[id]);
    for (const auto& [m, imported_names] : fact.imports.from_imports)
      for (const std::string& x : imported_names)
        if (const uint32_t target = t.module_definition(m, x); target != kNone) u.imports.push_back(target);
  };
  // Blocks of fragments, their identifier lists read a few at a time.
  constexpr size_t kBlock = 8 * SetMembers::kSets;
  parallel_each((n + kBlock - 1) / kBlock, [&](size_t b) {
    SetMembers members;
    const size_t end = std::min(n, (b + 1) * kBlock);
    for (size_t first = b * kBlock; first < end; first += SetMembers::kSets) {
      const size_t count = std::min(SetMembers::kSets, end - first);
      members.read(count, [&](size_t k) { return py[first + k]->identifiers.get(); });
      for (size_t k = 0; k < count; ++k) read(first + k, members.of(k));
    }
  });
  return uses;
}

// Names that more than kMaxNameUsers files use: the fragments are grouped
// file by file, so that a name's count grows once per file that uses it.
std::vector<bool> widely_used_names(const std::vector<Uses>& uses, const PythonTables& t) {
  const size_t files = t.files.size();
  std::vector<uint32_t> start(files + 1, 0), by_file(uses.size());
  for (size_t i = 0; i < uses.size(); ++i) ++start[t.file_of[i] + 1];
  for (size_t f = 0; f < files; ++f) start[f + 1] += start[f];
  std::vector<uint32_t> next(start.begin(), start.end() - 1);
  for (size_t i = 0; i < uses.size(); ++i) by_file[next[t.file_of[i]]++] = static_cast<uint32_t>(i);
  // Files side by side: each counts the names its fragments use once.
  std::vector<uint32_t> users(t.names.size(), 0);
  tbb::enumerable_thread_specific<std::vector<uint32_t>> scratch;
  parallel_each(files, [&](size_t f) {
    std::vector<uint32_t>& names = scratch.local();
    names.clear();
    for (uint32_t k = start[f]; k < start[f + 1]; ++k) {
      const std::vector<uint32_t>& used = uses[by_file[k]].names;
      names.insert(names.end(), used.begin(), used.end());
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (uint32_t id : names) std::atomic_ref<uint32_t>(users[id]).fetch_add(1, std::memory_order_relaxed);
  });
  std::vector<bool> widely_used(t.names.size(), false);
  for (size_t id = 0; id < users.size(); ++id) widely_used[id] = users[id] > kMaxNameUsers;
  return widely_used;
}

}  // namespace

// Every fragment, file, module and defined name is numbered once, so that
// the edge loop compares numbers; the texts are read and the names of each
// fragment looked up in parallel, the tables filled in fragment order.
EdgeMap PythonEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  const std::vector<const Fragment*> py = fragments_where(fragments, is_python_path);
  if (py.empty()) return {};
  const LanguageWeights& weights = language_weights("python");
  const size_t n = py.size();

  // Each step before the edge loop polls the run at its end, and the reading
  // and the numbering every few thousand fragments too: a stopped build
  // answers no edges rather than reading, numbering and indexing every file.
  // (The run is taken here: the workers of the reading have none of their
  // own.)
  const RunPtr run = current_run();
  const auto stopped = [&run] { return run && run_stop_requested(*run); };
  std::vector<PythonFragmentFacts> facts(n);
  std::atomic<bool> halted{false};
  parallel_each(n, [&](size_t i) {
    if (halted.load(std::memory_order_relaxed)) return;
    if (step_due(i, kStopPeriods.scans) && stopped()) {
      halted.store(true, std::memory_order_relaxed);
      return;
    }
    facts[i] = read_fragment_facts(*py[i], root);
  });
  if (stopped()) return {};

  auto tables = std::make_unique<PythonTables>();  // (its arenas do not move)
  PythonTables& t = *tables;
  EdgeMap edges;
  // The map's number of each fragment's id, taken once.
  std::vector<uint32_t> key(n);
  for (size_t i = 0; i < n; ++i) key[i] = edges.number_of(py[i]->id);
  number_fragments_and_files(py, root, key, t, run.get());
  if (stopped()) return {};
  // The imported modules beside the names (each fills tables of its own).
  tbb::parallel_invoke([&] { index_imported_modules(facts, t); },
                       [&] {
                         index_definitions(py, facts, t);
                         index_module_definitions(py, t);
                         index_aliases(facts, t);
                       });
  const double group_weights[3] = {weights.call_weight, weights.import_weight, weights.type_weight};
  if (stopped()) return {};
  std::vector<Uses> uses = read_uses(py, facts, t, group_weights);
  if (stopped()) return {};

  // The facts are all in the numbered tables now: the tables keyed by views
  // of their strings go first, then the facts' blocks side by side.
  std::vector<std::unordered_map<SV, uint32_t>>().swap(t.file_aliases);
  parallel_each(n, [&](size_t i) { facts[i] = {}; });

  const std::vector<bool> widely_used = widely_used_names(uses, t);

  // The edge loop runs in parallel parts with the outcome of the serial loop.
  FragmentPoller poller;
  gather_edges_in_parallel(edges, n, poller, FragmentPoller::kDefaultPeriod, [&](size_t i, EdgeOffers& out) {
    const uint32_t self = t.number[i];
    auto link = [&](uint32_t target, double weight) {
      if (target != self) out.offer_with_reverse(key[self], key[target], weight, kReverseFactor);
    };
    const std::pmr::vector<uint32_t>& imported = t.file_imported_modules[t.file_of[i]];
    for (int g = 0; g < 3; ++g) {
      const double w = group_weights[g];
      for (uint32_t use : uses[i].groups[g]) {
        if (use & kAliasBit) {
          link(use & ~kAliasBit, w * kNearFactor);
          continue;
        }
        if (t.definer_files[use] > kMaxDefinitionFiles || t.too_many_definers[use]) continue;
        for (uint32_t d : t.definers[use]) {
          const uint32_t m = t.module_of_file[t.file_of[d]];
          const bool near = m != kNone && std::binary_search(imported.begin(), imported.end(), m);
          if (!near && widely_used[use]) continue;
          link(t.number[d], w * (near ? kNearFactor : kFarFactor));
        }
      }
    }
    for (uint32_t target : uses[i].imports) link(target, kImportWeight);
  });
  // The builder's lists and tables are freed side by side rather than one
  // after another in the destructors on the calling thread.
  tbb::parallel_invoke(
      [&] {
        parallel_each(n, [&](size_t i) { uses[i] = {}; });
        std::vector<Uses>().swap(uses);
      },
      [&] { std::vector<PythonFragmentFacts>().swap(facts); },
      [&] { tables.reset(); });
  return edges;
}

std::vector<std::string> PythonEdgeBuilder::related_files(std::span<const std::string> changed,
                                                          std::span<const std::string> candidates, RepoRoot root,
                                                          const FileTextIndex* texts) const {
  const RelatedPaths paths(root, texts);
  // Every pass over the changed files and the candidates polls the thread's
  // run each RelatedFilesStop::kPeriod files, the period of every
  // related-files search: a run that stops meanwhile relates nothing, rather
  // than numbering, reading and linking a million files after its limit. (A
  // run stopped before the call is the caller's to see: known contents still
  // stand in for the files it would read.) The passes read files side by
  // side, so they ask by step rather than through one RelatedFilesStop.
  const RunPtr run = current_run();
  const auto stops_at = [&run](size_t step) {
    return step_due(step + 1, RelatedFilesStop::kPeriod) && run && run->should_stop();
  };
  bool any_python = false;
  for (size_t i = 0; i < changed.size() && !any_python; ++i) {
    if (stops_at(i)) return {};
    any_python = is_python_path(changed[i]);
  }
  if (!any_python) return {};

  // The tables, their paths and module names live in one arena and are never
  // destroyed: a change of a million files stopped with them full frees a
  // few large blocks, not several per file.
  Arena arena;
  using EntryList = std::pmr::vector<const RelatedEntry*>;
  TextSet& changed_set = arena_table<TextSet>(arena);
  auto& changed_python = arena_table<std::pmr::vector<RelatedEntry>>(arena);
  if (!keep_paths_unless_stopped(arena, changed_set, changed, [&](const std::string& c) { return paths.rel(c); },
                                 stops_at))
    return {};
  for (size_t i = 0; i < changed.size(); ++i) {
    if (stops_at(i)) return {};
    if (is_python_path(changed[i]))
      changed_python.push_back({&changed[i], keep_in(arena, changed_set, paths.rel(changed[i]))});
  }

  auto& searched = arena_table<std::pmr::vector<RelatedEntry>>(arena);
  searched.reserve(candidates.size() + changed_python.size());
  TextSet& searched_set = arena_table<TextSet>(arena);
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (stops_at(i)) return {};
    searched.push_back({&candidates[i], keep_in(arena, searched_set, paths.rel(candidates[i]))});
  }
  for (size_t i = 0; i < changed_python.size(); ++i) {
    if (stops_at(i)) return {};
    if (searched_set.insert(changed_python[i].rel).second) searched.push_back(changed_python[i]);
  }

  TextSet& module_names = arena_table<TextSet>(arena);
  auto& file_module = arena_table<std::pmr::unordered_map<std::string_view, std::string_view>>(arena);  // rel -> module
  auto& module_paths = arena_table<std::pmr::unordered_map<std::string_view, EntryList>>(arena);
  // rel -> modules
  auto& file_imported_modules = arena_table<std::pmr::unordered_map<std::string_view, TextSet>>(arena);
  // Module -> the files importing it, in place of a scan over every file.
  auto& importers = arena_table<std::pmr::unordered_map<std::string_view, EntryList>>(arena);
  // Sized for every searched file at once: growing, a table of a million
  // files rehashes every node in one step that no poll cuts short (tenths of
  // a second after a stop). The answer is sorted, so their order is not seen.
  module_names.reserve(searched.size());
  file_module.reserve(searched.size());
  module_paths.reserve(searched.size());
  file_imported_modules.reserve(searched.size());
  importers.reserve(searched.size());
  // The files' imports are read side by side, in the caller's run context
  // (a text may come from the run's revision); the tables are filled in
  // search order.
  std::vector<std::optional<std::unordered_set<std::string>>> imports(searched.size());
  const ThreadRunContext caller = ThreadRunContext::capture();
  std::atomic<bool> halted{false};
  parallel_each(searched.size(), [&](size_t i) {
    if (halted.load(std::memory_order_relaxed)) return;
    if (stops_at(i)) {
      halted.store(true, std::memory_order_relaxed);
      return;
    }
    const RelatedEntry& p = searched[i];
    if (!is_python_path(p.rel)) return;
    const ThreadRunContextGuard on_worker(caller);
    if (const SharedStr text = paths.shared_text(*p.given, p.rel))
      imports[i] = read_python_imports(*text, p.rel, std::nullopt).modules;
  });
  if (halted.load()) return {};
  for (size_t i = 0; i < searched.size(); ++i) {
    if (stops_at(i)) return {};
    const RelatedEntry& p = searched[i];
    if (!is_python_path(p.rel)) continue;
    const std::string module = relative_module_path(p.rel, std::nullopt);
    if (!module.empty()) {
      const std::string_view kept = keep_in(arena, module_names, module);
      file_module.insert_or_assign(p.rel, kept);
      module_paths[kept].push_back(&p);
    }
    if (!imports[i]) continue;
    // A path searched twice keeps its last imports, and is an importer of
    // its first ones.
    auto [it, fresh] = file_imported_modules.try_emplace(p.rel);
    it->second.clear();
    for (const std::string& m : *imports[i]) it->second.insert(keep_in(arena, module_names, m));
    if (fresh)
      for (std::string_view m : it->second) importers[m].push_back(&p);
    imports[i].reset();
  }

  TextSet& related = arena_table<TextSet>(arena);
  related.reserve(searched.size());
  std::vector<std::string> out;
  std::vector<const RelatedEntry*> frontier;
  for (const RelatedEntry& c : changed_python) frontier.push_back(&c);
  for (int pass = 0; pass < 2 && !frontier.empty(); ++pass) {
    std::vector<const RelatedEntry*> next;
    auto add = [&](const RelatedEntry* q) {
      if (changed_set.count(q->rel) || !related.insert(q->rel).second) return;
      out.push_back(*q->given);
      next.push_back(q);
    };
    for (size_t i = 0; i < frontier.size(); ++i) {
      if (stops_at(i)) return {};
      const RelatedEntry* p = frontier[i];
      if (const auto* imported = find_in(file_imported_modules, p->rel))
        for (std::string_view m : *imported)
          if (const auto* qs = find_in(module_paths, m))
            for (const RelatedEntry* q : *qs) add(q);
      const std::string_view* own = find_in(file_module, p->rel);
      const std::string module = own ? std::string(*own) : relative_module_path(p->rel, std::nullopt);
      if (module.empty()) continue;
      if (const auto* qs = find_in(importers, std::string_view(module)))
        for (const RelatedEntry* q : *qs)
          if (file_imported_modules.at(q->rel).count(module)) add(q);
    }
    frontier = std::move(next);
  }
  sort_paths_by_components(out);
  return out;
}

std::unique_ptr<EdgeBuilder> make_python_edge_builder() { return std::make_unique<PythonEdgeBuilder>(); }

}  // namespace quorvel
