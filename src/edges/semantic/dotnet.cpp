/*
 * Links .NET fragments by what they import, inherit, mention, annotate and share, in four passes
 * over one set of tables. The fact pass records the types, namespaces, partial types and members
 * of all the fragments; the linking pass turns names into edges and notes which files reach which.
 * The member pass depends on those notes, since a member name alone is weak evidence and counts
 * only between files already connected. The last pass ties the parts of partial types together. A
 * stop request ends the build early with the edges held at that point.
 */
#include "edges/semantic/dotnet.h"

#include <algorithm>
#include <memory_resource>
#include <unordered_map>

#include "edges/helpers_fanout.h"
#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/dotnet_internal.h"
#include "edges/weights.h"
#include "languages/languages.h"
#include "types/arena_texts.h"
#include "util/immortal.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;
using IdList = std::vector<FragmentId>;
// The fragments' own ids.
using IdRefs = std::pmr::vector<const FragmentId*>;

// At most one access modifier and one of static, abstract, sealed and partial
// before the keyword. The white space before and between them may be any run
// (line breaks included), read once: each modifier takes the white space after
// it, and none may start with white space.
const LineStartPattern kTypeDecl(
    "(?m)^\\s*+(?:(?:public|internal|private|protected)\\s*+)?(?:(?:static|abstract|sealed|partial)\\s*+)?"
    "(?:class|struct|interface|enum|record)\\s+(\\w+)",
    "\\s*+");
const LineStartPattern kPartialType(
    "(?m)^\\s*+(?:(?:public|internal|private|protected)\\s*+)?partial\\s+(?:class|struct|interface|record)\\s+(\\w+)",
    "\\s*+");
// Dotted names are kept whole, so "namespace App.Data" gives "App.Data". An import matches a
// namespace only when the full names are equal.
const LazyRegex kNamespace("(?m)^\\s*namespace\\s+([A-Z][\\w.]+)");
// For an alias the right-hand side is captured: "using Json = App.Text.Json" gives
// "App.Text.Json". The capital letter keeps out statements such as "using var stream".
const LazyRegex kCsharpUsing("(?m)^\\s*(?:global\\s+)?using\\s+(?:static\\s+)?(?:\\w+\\s*=\\s*)?([A-Z][\\w.]+)");
const LazyRegex kFsharpOpen("(?m)^\\s*open\\s+([A-Z][\\w.]+)");
// Type parameters stop at another "<" as well (nested ones never led to a
// base list anyway), so that unclosed "<" are each read to the next one only.
const LazyRegex kBaseList("(?:class|struct|interface|record)\\s+\\w+\\s*(?:<[^<>]*>)?\\s*:\\s*(.+)");
const LazyRegex kTypeRef("\\b([A-Z]\\w+)\\b");
// Takes the word between an opening bracket and either a parenthesis or the closing bracket:
// [Route("x")] gives "Route". An index such as items[i] fits too, but its word leads nowhere
// unless a type has that name.
const LazyRegex kAttribute("\\[(\\w+)(?:\\(|])");
// One letter or underscore and at least two more characters, which makes three, the same minimum
// as kMinMemberBytes sets for the labels in the member table.
const LazyRegex kMemberAccess("\\.\\s*([a-zA-Z_]\\w{2,})");

constexpr SV kBuiltinWords =
    "String Int32 Boolean Object Void Task Action Func List Dictionary IEnumerable IList ICollection Exception "
    "Console Math Convert Type Attribute Nullable if else for while do switch case break continue return new this "
    "base null true false var dynamic async await try catch finally throw using namespace class struct interface "
    "enum record delegate event public private protected internal static abstract sealed virtual override partial "
    "readonly const ref out in";

constexpr size_t kMinMemberBytes = 3;

// Which files reach which, filled by the linking pass, read by the member
// pass. Its tables and texts live in the build's arena (never destroyed).
struct DotNetLinkState {
  explicit DotNetLinkState(std::pmr::memory_resource& a) : arena(a) {}

  // Must stay the first member: the references below are initialised in declaration order and each
  // takes its table from this arena.
  std::pmr::memory_resource& arena;
  std::pmr::unordered_map<SV, TextSet>& file_namespaces = arena_table<std::pmr::unordered_map<SV, TextSet>>(arena);
  std::pmr::unordered_map<SV, TextSet>& file_usings = arena_table<std::pmr::unordered_map<SV, TextSet>>(arena);
  std::pmr::unordered_map<SV, TextSet>& linked_files = arena_table<std::pmr::unordered_map<SV, TextSet>>(arena);
  TextSet& inheritance_pairs = arena_table<TextSet>(arena);  // "a\0b"

  // `text` added to `set`, copied into the arena when new.
  void keep_in(TextSet& set, SV text) {
    if (!set.count(text)) set.insert(keep_text(arena, text));
  }

  // The zero byte keeps pairs apart that would read the same when joined: "ab" with "c" and "a"
  // with "bc". Paths do not contain it.
  static std::string pair_key(SV a, SV b) {
    std::string k(a);
    k += '\0';
    k += b;
    return k;
  }
  // Whether a member of file `b` may be linked from file `a`.
  bool reaches(SV a, SV b) const {
    // The tests run from direct evidence to indirect. A link recorded from a to b counts in that
    // direction only, whereas inheritance was stored both ways round.
    if (auto it = linked_files.find(a); it != linked_files.end() && it->second.count(b)) return true;
    if (inheritance_pairs.count(pair_key(a, b))) return true;
    // The last way is an import: b declares a namespace that a names in a using or open directive.
    // Declaring the same namespace in both files is not enough by itself.
    auto namespaces = file_namespaces.find(b);
    auto usings = file_usings.find(a);
    if (namespaces == file_namespaces.end() || usings == file_usings.end()) return false;
    for (SV n : namespaces->second)
      if (usings->second.count(n)) return true;
    return false;
  }
};

// Links `f` to every fragment declaring the type `name` (none when it lies in
// more than 8 files) and records the target files as reached.
void link_dotnet_type_name(EdgeMap& edges, DotNetLinkState& state, const Fragment& f, const std::string& name,
                           const NameMap& types, double weight, double reverse) {
  const IdList* targets = find_in(types, name);
  // The name is unknown or was dropped as ambiguous; either way nothing is recorded as reached.
  if (!targets) return;
  for (const FragmentId& t : *targets) {
    if (t == f.id) continue;
    add_edge_with_reverse(edges, f.id, t, weight, reverse);
    // Both paths are stored as views, not copied into the arena, so the strings behind them must
    // outlive the state.
    state.linked_files[SV(f.path())].insert(SV(*t.path));
  }
}

}  // namespace

bool is_dotnet_path(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return dotnet_extensions().contains(ext) || ext == ".vb" || ext == ".csproj" || ext == ".fsproj" || ext == ".sln";
}

const std::unordered_set<std::string_view>& dotnet_builtin_words() {
  static const Immortal<std::unordered_set<SV>> words(word_set(kBuiltinWords));
  return *words;
}

std::unordered_set<std::string> extract_dotnet_imports(std::string_view text, std::string_view path) {
  const std::string ext = lowercase_extension(path);
  if (ext == ".cs") return capture_group1_set(kCsharpUsing, text);
  if (ext == ".fs" || ext == ".fsi" || ext == ".fsx") return capture_group1_set(kFsharpOpen, text);
  return {};
}

std::unordered_set<std::string> extract_dotnet_namespaces(std::string_view text) {
  return capture_group1_set(kNamespace, text);
}

std::unordered_set<std::string> extract_dotnet_type_declarations(std::string_view text) {
  return kTypeDecl.group1_set(text);
}

std::unordered_set<std::string> extract_dotnet_partial_types(std::string_view text) {
  return kPartialType.group1_set(text);
}

// The list is cut at commas and each piece at its first "<". The list "Base<T>, IStore" gives
// "Base" and "IStore". Pieces that do not start with a capital are passed over.
std::unordered_set<std::string> extract_dotnet_base_types(std::string_view text) {
  std::unordered_set<std::string> out;
  kBaseList->for_each(text, [&](const RegexMatch& m) {
    for (SV piece : split_every(m.group(text, 1), ',')) {
      piece = trim_whitespace(piece);
      // Without a "<" the search returns npos and substr keeps the whole piece. The second trim
      // removes the space left in "Base <T>".
      piece = trim_whitespace(piece.substr(0, piece.find('<')));
      if (starts_with_upper(piece)) out.emplace(piece);
    }
    return true;
  });
  return out;
}

EdgeMap DotNetEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  const std::vector<const Fragment*> net =
      fragments_where(fragments, [](std::string_view p) { return is_dotnet_path(p); });
  if (net.empty()) return {};
  const double using_w = edge_type_weight("dotnet_using").weight;
  const double inheritance_w = edge_type_weight("dotnet_inheritance").weight;
  const double type_w = edge_type_weight("dotnet_type").weight;
  const double member_w = edge_type_weight("dotnet_member").weight;
  const double namespace_w = edge_type_weight("dotnet_same_namespace").weight;
  const double attribute_w = edge_type_weight("dotnet_attribute").weight;
  const double partial_w = edge_type_weight("dotnet_partial").weight;
  // The edges of each kind below use the reverse factor of dotnet_using; only the forward weight
  // depends on the kind.
  const double reverse = edge_type_weight("dotnet_using").reverse_factor;
  const ReferenceIndex files = build_file_name_index(fragments, root);

  // Fact pass. The tables by namespace, partial type and file, and the
  // per-fragment names, live in one arena for the call: a build stopped on a
  // huge change frees a few large blocks, not several per file.
  Arena arena;
  // The two tables are keyed differently: types by their exact spelling, members in lower case.
  // Lookups must follow suit, as the member pass does by lowering the names it reads.
  NameMap types, members;
  using IdTable = std::pmr::unordered_map<SV, IdRefs>;
  IdTable& namespace_fragments = arena_table<IdTable>(arena);
  IdTable& partial_index = arena_table<IdTable>(arena);
  // The entry of `name` in `table`, its key copied into the arena when new.
  const auto entry = [&arena](IdTable& table, SV name) -> std::pair<IdTable::iterator, bool> {
    if (auto it = table.find(name); it != table.end()) return {it, false};
    return table.try_emplace(keep_text(arena, name));
  };
  auto& own_types = arena_table<std::pmr::vector<TextSet>>(arena);
  // Slot i belongs to net[i], here and in own_namespaces; the linking pass relies on walking `net`
  // in the same order.
  own_types.resize(net.size());
  // Per fragment, each namespace it declares with its position in that
  // namespace's list.
  auto& own_namespaces = arena_table<std::pmr::vector<std::pmr::vector<std::pair<SV, size_t>>>>(arena);
  own_namespaces.resize(net.size());
  DotNetLinkState state(arena);
  for (size_t i = 0; i < net.size(); ++i) {
    const Fragment& f = *net[i];
    const SV text = fragment_text(f);
    for (const std::string& name : extract_dotnet_type_declarations(text)) {
      own_types[i].insert(keep_text(arena, name));
      add_pruned_name(types, name, f.id);
    }
    for (const std::string& name : extract_dotnet_namespaces(text)) {
      auto [it, fresh] = entry(namespace_fragments, name);
      // The size before the push is the index this fragment is about to get: the third fragment to
      // declare a namespace stores 2. The name is taken from the table's key, which lives in the
      // arena, because `name` dies with the extracted set.
      own_namespaces[i].emplace_back(it->first, it->second.size());
      // The stored positions hold only while the list is neither sorted nor pruned, so it is left
      // as it is from here on.
      it->second.push_back(&f.id);
      state.keep_in(state.file_namespaces[SV(f.path())], name);
    }
    // A file's entry gathers the imports of all its fragments, so a using directive at the top
    // also serves a method further down that sits in another fragment.
    if (std::unordered_set<std::string> imports = extract_dotnet_imports(text, f.path()); !imports.empty()) {
      TextSet& usings = state.file_usings[SV(f.path())];
      for (const std::string& u : imports) state.keep_in(usings, u);
    }
    for (const std::string& name : extract_dotnet_partial_types(text)) entry(partial_index, name).first->second.push_back(&f.id);
    // Only labelled functions and properties count as members. Shorter labels are left out because
    // kMemberAccess could not find them.
    if ((f.kind == FragmentKind::Function || f.kind == FragmentKind::Property) && f.label &&
        f.label->size() >= kMinMemberBytes)
      add_pruned_name(members, to_lower(*f.label), f.id);
  }
  // Pruning comes after the fact pass, when the spread of each name is known, and before the first
  // lookup.
  drop_ambiguous_names(types);
  drop_ambiguous_names(members);

  EdgeMap edges;
  FragmentPoller poller;
  // Runs on through the three passes that follow, so the poller is given a rising count instead of
  // starting again at 0 with each loop.
  size_t step = 0;
  const auto& builtin = dotnet_builtin_words();

  // Linking pass.
  for (size_t i = 0; i < net.size(); ++i) {
    if (poller.should_stop_at(step++, edges)) return edges;
    const Fragment& f = *net[i];
    const SV text = fragment_text(f);
    // Links the namespace's importable members: the first kMaxNameFragments
    // in list order.
    auto link_all = [&](const IdRefs* targets, double weight) {
      if (!targets) return;
      for (const FragmentId* t : std::span(*targets).first(std::min(targets->size(), kMaxNameFragments)))
        if (!(*t == f.id)) add_edge_with_reverse(edges, f.id, *t, weight, reverse);
    };
    // An import is followed twice: to the fragments that declare exactly that namespace, and
    // through the file index, which can find a file even if no fragment declares the namespace.
    for (const std::string& u : extract_dotnet_imports(text, f.path())) {
      link_all(find_in(namespace_fragments, u), using_w);
      link_reference(f.id, u, files, edges, using_w, reverse);
    }
    for (const std::string& b : extract_dotnet_base_types(text)) {
      const IdList* targets = find_in(types, b);
      if (!targets) continue;
      for (const FragmentId& t : *targets) {
        if (t == f.id) continue;
        add_edge_with_reverse(edges, f.id, t, inheritance_w, reverse);
        const SV tp = *t.path;
        // Pairs within one file are not needed, because the member pass considers other files
        // only.
        if (tp != SV(f.path())) {
          // Stored in both directions: a derived class uses members of its base, and code in the
          // base's file may use members of the derived one.
          state.keep_in(state.inheritance_pairs, DotNetLinkState::pair_key(f.path(), tp));
          state.keep_in(state.inheritance_pairs, DotNetLinkState::pair_key(tp, f.path()));
        }
      }
    }
    // Built-in names and types declared in this same fragment are skipped, as they point to no
    // other fragment worth linking.
    for (const std::string& name : capture_group1_set(kTypeRef, text))
      if (!builtin.contains(name) && !own_types[i].count(name))
        link_dotnet_type_name(edges, state, f, name, types, type_w, reverse);
    for (const std::string& name : capture_group1_set(kAttribute, text))
      if (!builtin.contains(name)) link_dotnet_type_name(edges, state, f, name, types, attribute_w, reverse);
    for (const auto& [name, position] : own_namespaces[i]) {
      // The entry must exist, since the fact pass made it when it filled own_namespaces. The saved
      // position spares a search for this fragment in the list.
      const IdRefs& group = namespace_fragments.at(name);
      for_each_group_neighbour(group.size(), position, [&](size_t j) {
        if (!(*group[j] == f.id)) add_edge_with_reverse(edges, f.id, *group[j], namespace_w, reverse);
      });
    }
  }

  // Member pass.
  for (const Fragment* f : net) {
    if (poller.should_stop_at(step++, edges)) return edges;
    // This loop cannot be merged into the linking pass: files reach one another through links
    // found in any of their fragments, so all of these must be recorded before reaches is asked.
    const SV text = fragment_text(*f);
    // A fragment that accesses a member with its own name, as an override calling its base does,
    // is not linked for that name.
    const std::optional<std::string> own = f->label ? std::optional<std::string>(to_lower(*f->label)) : std::nullopt;
    std::unordered_set<std::string> accessed;
    kMemberAccess->for_each(text, [&](const RegexMatch& m) {
      // Lowering the names also folds spellings that differ only in case, so each is looked up
      // once.
      accessed.insert(to_lower(m.group(text, 1)));
      return true;
    });
    for (const std::string& m : accessed) {
      if (own && *own == m) continue;
      const IdList* targets = find_in(members, m);
      if (!targets) continue;
      for (const FragmentId& t : *targets) {
        const SV tp = *t.path;
        // The decisive filter: a call to ".Save" is linked to a Save in another file only if this
        // file already reaches that file by a link, by inheritance or by an import.
        if (tp != SV(f->path()) && state.reaches(f->path(), tp))
          add_edge_with_reverse(edges, f->id, t, member_w, reverse);
      }
    }
  }

  // Partial pass.
  for (const auto& [name, parts] : partial_index) {
    // A partial type seen in a single fragment has no other part to be tied to.
    if (parts.size() < 2) continue;
    for (size_t a = 0; a < parts.size(); ++a) {
      if (poller.should_stop_at(step++, edges)) return edges;
      for_each_group_neighbour(parts.size(), a, [&](size_t b) {
        if (*parts[a] == *parts[b]) return;
        // The parts are equals, so each direction gets the full partial weight instead of leaving
        // one side with just the reduced reverse edge.
        add_edge_with_reverse(edges, *parts[a], *parts[b], partial_w, reverse);
        add_edge_with_reverse(edges, *parts[b], *parts[a], partial_w, reverse);
      });
    }
  }
  return edges;
}

std::vector<std::string> DotNetEdgeBuilder::related_files(std::span<const std::string> changed,
                                                          std::span<const std::string> candidates, RepoRoot root,
                                                          const FileTextIndex* texts) const {
  return related_by_references(
      changed, candidates, root, texts, is_dotnet_path, [](std::string_view path, std::string_view text, CaptureSet& out) {
        // Declared namespaces and base types are used as references besides the imports, so a
        // candidate can be found by the name of a namespace the changed file belongs to or a type
        // it derives from.
        out.merge(extract_dotnet_imports(text, path));
        out.merge(extract_dotnet_namespaces(text));
        out.merge(extract_dotnet_base_types(text));
      });
}

std::unique_ptr<EdgeBuilder> make_dotnet_edge_builder() { return std::make_unique<DotNetEdgeBuilder>(); }

}  // namespace quorvel
