#include "token_corpus/corpus.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory_resource>

#include "git/diff.h"
#include "git/git_text.h"
#include "resource/env.h"
#include "source/listings.h"
#include "source/source_store.h"
#include "token_corpus/bm25.h"
#include "token_corpus/corpus_internal.h"
#include "types/arena_texts.h"
#include "types/fragment_id.h"
#include "types/identifiers.h"
#include "util/digest.h"
#include "util/paths.h"
#include "util/private_files.h"
#include "util/text.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

constexpr uint64_t kDefaultCacheBudget = 536870912;
constexpr int kShardsVisited = 16;
constexpr int64_t kYoungTempSecs = 60;

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

bool ascii_word_start(unsigned char c) { return is_ascii_word_byte(c) && !(c >= '0' && c <= '9'); }

std::atomic<uint64_t> g_temp_counter{0};

// git's object id of a blob with these bytes, in the object format whose ids
// are `id_length` hexadecimal digits long (40: SHA-1, 64: SHA-256).
std::optional<std::string> blob_id_for(std::string_view bytes, size_t id_length) {
  const std::string header = "blob " + std::to_string(bytes.size()) + std::string(1, '\0');
  if (id_length == 40) return sha1_hex_of({header, bytes});
  if (id_length == 64) return sha256_hex_of({header, bytes});
  return std::nullopt;
}

// A listed blob: its id, and its size when the listing gives it (the index
// listing does not: the work-tree file, which equals the blob, tells it).
struct BlobRef {
  std::string_view id;
  std::optional<uint64_t> size;
};
// Made with arena_table, its paths and ids kept in the same arena: the table
// of a listing of a million files is freed in a few blocks, not in three per
// file (after a stop as well).
using BlobIds = std::pmr::unordered_map<std::string_view, BlobRef>;

// The blobs of the listing's files: only they are looked up, so only they
// get an entry (the tree of a revision of a million files, or its index,
// made a million entries here for a capped listing). Every pass over the
// tree or the index looks at the run every 4,096 entries: a run that stops
// gets no ids (its corpus build loads nothing more).
const BlobIds& blob_id_map(const CorpusSource& source, std::pmr::memory_resource& arena) {
  auto& ids = arena_table<BlobIds>(arena);
  const auto none = [&]() -> const BlobIds& { return arena_table<BlobIds>(arena); };
  ArenaTextSet wanted;
  for (const std::string& p : *source.listing) wanted.insert(normalized_path(p, LeadingDot::Kept));
  const auto stopped_at = [&](size_t i) { return step_due(i, kStopPeriods.items) && source.run && run_stop_requested(*source.run); };
  if (source.store) {
    auto listing = run_git_listing(source.store.get(), {});
    if (!listing || !listing->ok()) return ids;
    const TreeListing& entries = *listing->value();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (stopped_at(i)) return none();
      const std::string key = normalized_path(entries[i].path, LeadingDot::Kept);
      if (wanted.contains(key) && !ids.count(key))
        ids.emplace(keep_text(arena, key), BlobRef{keep_text(arena, entries[i].object_id), entries[i].size});
    }
    return ids;
  }
  auto staged = run_git_nul_list(source.root, {"ls-files", "-s", "-z"});
  if (!staged.ok()) return ids;
  auto differing = run_git_nul_list(source.root, {"diff-files", "--name-only", "-z"});
  if (!differing.ok()) return ids;
  ArenaTextSet dirty;
  for (size_t i = 0; i < differing->size(); ++i) {
    if (stopped_at(i)) return none();
    std::string key = normalized_path(join_root(source.root, (*differing)[i]), LeadingDot::Kept);
    if (wanted.contains(key)) dirty.insert(key);
  }
  for (size_t i = 0; i < staged->size(); ++i) {
    if (stopped_at(i)) return none();
    const std::string& record = (*staged)[i];
    // "<mode> <id> <stage>\t<path>"
    const size_t tab = record.find('\t');
    if (tab == std::string::npos) continue;
    const std::vector<std::string_view> fields = split_whitespace(std::string_view(record).substr(0, tab));
    if (fields.size() != 3 || fields[2] != "0" || (fields[0] != "100644" && fields[0] != "100755")) continue;
    const std::string key =
        normalized_path(join_root(source.root, std::string_view(record).substr(tab + 1)), LeadingDot::Kept);
    if (!wanted.contains(key) || dirty.contains(key) || ids.count(key)) continue;
    ids.emplace(keep_text(arena, key), BlobRef{keep_text(arena, fields[1]), std::nullopt});
  }
  return ids;
}

// The size of a listed blob: the listing's, else that of the regular file in
// the work tree, which is the blob (files that differ from the index have no
// id; a file that a filter changes only misses the cache, for its entry is
// never written from the work tree).
std::optional<uint64_t> blob_size(const std::string& path, const BlobRef& blob) {
  if (blob.size) return blob.size;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

struct DocLoader {
  const CorpusSource& source;
  const BlobIds& blob_ids;
  int cache_dir;  // -1: no cache
  size_t min_len;

  std::optional<CorpusDoc> load(const std::string& path) const {
    const BlobRef* blob = nullptr;
    if (cache_dir >= 0) {
      auto it = blob_ids.find(normalized_path(path, LeadingDot::Kept));
      if (it != blob_ids.end()) blob = &it->second;
    }
    if (blob) {
      // No entry of this blob can be bigger than the bound: a bigger file is
      // not read at all.
      if (const std::optional<uint64_t> size = blob_size(path, *blob))
        if (auto bytes = read_cache_entry(cache_dir, blob->id, max_stored_doc_bytes(*size)))
          if (auto doc = parse_stored_doc(*bytes, path)) return doc;
    }
    std::optional<std::string> owned;
    std::string_view text;
    if (source.preloaded_texts) {
      if (const SharedStr* pre = source.preloaded_texts->find(path); pre && *pre) text = **pre;
    }
    if (text.data() == nullptr) {
      owned = read_bytes(source.store.get(), path);
      if (!owned || !is_valid_utf8(*owned)) return std::nullopt;
      text = *owned;
    }
    CorpusDoc doc = tokenize_document(path, text, min_len);
    // The entry is filed under the blob id only when the bytes just read are
    // that blob: an edit since the listing, or a filter between the index and
    // the work tree, must never file other terms under the id for good.
    if (blob && blob_id_for(text, blob->id.size()) == to_lower_ascii(blob->id))
      write_cache_entry(cache_dir, blob->id, serialize_stored_doc(doc));
    return doc;
  }
};

struct ShardFile {
  int64_t secs;
  int64_t nanos;
  uint64_t size;
  std::string name;
};

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The rest of a blob id after its shard digits.
bool is_entry_name(std::string_view name) { return !name.empty() && is_hex_text(name); }

// "." entry name "." process id "." counter ".tmp", as written below.
bool is_temp_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
  name = name.substr(1, name.size() - 5);
  const size_t second = name.rfind('.');
  if (second == std::string_view::npos || !is_digits(name.substr(second + 1))) return false;
  name = name.substr(0, second);
  const size_t first = name.rfind('.');
  return first != std::string_view::npos && is_digits(name.substr(first + 1)) && is_entry_name(name.substr(0, first));
}

// The files of the open shard that pruning may delete: the cache's own
// entries and temporary files (by name), regular files of the user's, young
// temporary files left out. Anything else in a shard is not the cache's and
// is left alone. None when the shard cannot be listed.
std::optional<std::vector<ShardFile>> cache_shard_files(int shard) {
  const int listing = ::dup(shard);
  if (listing < 0) return std::nullopt;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return std::nullopt;
  }
  std::vector<ShardFile> files;
  // Ages to the nanosecond (a file 59.5 seconds old is young, even when its
  // time and now lie 60 whole seconds apart), in 128 bits, which hold any
  // time a file system reports.
  __extension__ const __int128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  __extension__ constexpr __int128 kYoungTempNs = __int128{kYoungTempSecs} * 1000000000;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    const bool temp = is_temp_name(name);
    if (!temp && !is_entry_name(name)) continue;
    struct stat st;
    if (::fstatat(shard, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_own_regular_file(st)) continue;
    const int64_t secs = st.st_mtim.tv_sec;
    const int64_t nanos = st.st_mtim.tv_nsec;
    __extension__ const __int128 mtime_ns = __int128{secs} * 1000000000 + nanos;
    if (temp && (mtime_ns > now_ns || now_ns - mtime_ns < kYoungTempNs)) continue;
    files.push_back({secs, nanos, static_cast<uint64_t>(st.st_size), std::string(name)});
  }
  ::closedir(dir);
  return files;
}

// The shard directory and the file name of a blob id's entry; none unless
// the id has at least 3 characters, all hexadecimal.
std::optional<std::pair<std::string, std::string>> entry_parts(std::string_view blob_id) {
  if (blob_id.size() < 3 || !is_hex_text(blob_id)) return std::nullopt;
  return std::pair{std::string(blob_id.substr(0, 2)), std::string(blob_id.substr(2))};
}

// Where the cache lies: a base named by the environment (made as needed, a
// link of the user's or root's in it followed) and the levels below it that
// are the cache's own;
// no levels when the base itself is the cache's (QUORVEL_TOKEN_CACHE_DIR).
struct CacheLocation {
  std::string base;
  std::string levels;
};

std::optional<CacheLocation> token_cache_location() {
  if (auto dir = env_text("QUORVEL_TOKEN_CACHE_DIR"); dir && !dir->empty()) return CacheLocation{*dir, ""};
  // A relative or empty home would put the cache below whatever directory
  // the host process runs in: such values count as unset.
  if (auto xdg = env_text("XDG_CACHE_HOME"); xdg && is_absolute(*xdg))
    return CacheLocation{*xdg, "quorvel/token-cache"};
  if (auto home = env_text("HOME"); home && is_absolute(*home))
    return CacheLocation{join(*home, ".cache"), "quorvel/token-cache"};
  return std::nullopt;
}

}  // namespace

size_t corpus_min_term_len() {
  return std::min(bm25_params().min_term_len, identifier_lengths().min_term_length);
}

std::string token_cache_dir_name() { return "v1-l" + std::to_string(corpus_min_term_len()); }

std::optional<std::string> token_cache_root() {
  std::optional<CacheLocation> at = token_cache_location();
  if (!at) return std::nullopt;
  return at->levels.empty() ? at->base : join(at->base, at->levels);
}

UniqueFd open_token_cache_dir() {
  std::optional<CacheLocation> at = token_cache_location();
  if (!at) return {};
  if (!at->levels.empty()) return open_private_dirs(at->base, join(at->levels, token_cache_dir_name()));
  // The named directory is the cache's own top level: private itself, below
  // trusted parents (a relative name is taken from the working directory).
  std::error_code error;
  const std::filesystem::path named = std::filesystem::absolute(at->base, error);
  if (error) return {};
  return open_private_dir_path(named.string(), token_cache_dir_name());
}

CorpusDoc tokenize_document(std::string path, std::string_view text, size_t min_len) {
  CorpusDoc doc;
  doc.path = std::move(path);
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::unordered_map<std::string_view, uint32_t> counts;
  std::string lowered;
  std::vector<std::string> unicode_terms;
  if (ascii) {
    // ASCII text: the identifier pattern reduces to [A-Za-z_][A-Za-z0-9_]*,
    // and the terms are views into one lower-cased copy.
    lowered = to_lower_ascii(text);
    const auto* p = reinterpret_cast<const unsigned char*>(lowered.data());
    const size_t n = lowered.size();
    size_t i = 0;
    while (i < n) {
      if (!ascii_word_start(p[i])) {
        ++i;  // like the pattern, an identifier may begin right after a digit
        continue;
      }
      const size_t start = i;
      while (i < n && is_ascii_word_byte(p[i])) ++i;
      if (i - start >= min_len) ++counts[std::string_view(lowered).substr(start, i - start)];
    }
  } else {
    unicode_terms = identifier_terms(text, min_len);
    for (const std::string& t : unicode_terms) ++counts[t];
  }
  for (const auto& [term, count] : counts) {
    doc.terms.add(term, count);
    doc.length += count;
  }
  doc.terms.finish();
  return doc;
}

std::optional<std::string> cache_entry_path(std::string_view cache_dir, std::string_view blob_id) {
  auto parts = entry_parts(blob_id);
  if (!parts) return std::nullopt;
  return join(join(cache_dir, parts->first), parts->second);
}

std::optional<std::string> read_cache_entry(int cache_dir, std::string_view blob_id, uint64_t max_bytes) {
  auto parts = entry_parts(blob_id);
  if (!parts) return std::nullopt;
  UniqueFd shard = open_private_dir(cache_dir, parts->first, false);
  if (!shard) return std::nullopt;
  return read_private_file(shard.get(), parts->second, max_bytes);
}

bool write_cache_entry(int cache_dir, std::string_view blob_id, std::string_view bytes) {
  auto parts = entry_parts(blob_id);
  if (!parts) return false;
  UniqueFd shard = open_private_dir(cache_dir, parts->first, true);
  if (!shard) return false;
  const std::string& name = parts->second;
  const std::string temp =
      "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
  UniqueFd fd = create_private_file(shard.get(), temp);
  if (!fd) return false;
  const bool written = write_all(fd.get(), bytes);
  if (::close(fd.release()) == 0 && written &&
      ::renameat(shard.get(), temp.c_str(), shard.get(), name.c_str()) == 0)
    return true;
  ::unlinkat(shard.get(), temp.c_str(), 0);
  return false;
}

std::string git_blob_sha1(std::string_view bytes) { return *blob_id_for(bytes, 40); }

uint64_t token_cache_max_bytes() {
  auto text = env_text("QUORVEL_TOKEN_CACHE_MAX_BYTES");
  if (!text) return kDefaultCacheBudget;
  auto value = parse_unsigned_decimal(trim_whitespace(*text));
  return value ? *value : kDefaultCacheBudget;
}

void prune_token_cache(int cache_dir, uint64_t budget, uint32_t start_shard) {
  if (budget == 0) return;
  const uint64_t shard_budget = budget >> 8;
  const double target_f = static_cast<double>(shard_budget) * 0.8;
  const uint64_t target = !(target_f > 0) ? 0
                          : target_f >= 18446744073709551616.0 ? UINT64_MAX
                                                               : static_cast<uint64_t>(target_f);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < kShardsVisited; ++i) {
    const uint32_t shard = (start_shard + static_cast<uint32_t>(i)) % 256;
    // A shard that is a link, another user's or writable by others is not
    // the cache's: never listed, never pruned.
    const UniqueFd shard_dir = open_private_dir(cache_dir, std::string{kHex[shard >> 4], kHex[shard & 15]}, false);
    if (!shard_dir) continue;
    auto files = cache_shard_files(shard_dir.get());
    if (!files) continue;
    uint64_t sum = 0;
    for (const ShardFile& f : *files) sum += f.size;
    if (sum <= shard_budget) continue;
    std::stable_sort(files->begin(), files->end(), [](const ShardFile& a, const ShardFile& b) {
      return a.secs != b.secs ? a.secs < b.secs : a.nanos < b.nanos;
    });
    for (const ShardFile& f : *files) {
      if (sum <= target) break;
      if (::unlinkat(shard_dir.get(), f.name.c_str(), 0) == 0) sum -= std::min(sum, f.size);
    }
  }
}

TokenCorpus build_corpus(const CorpusSource& source) {
  TokenCorpus corpus;
  if (!source.listing) return corpus;
  const size_t min_len = corpus_min_term_len();
  // A cache directory that is not private is not used at all: the corpus is
  // then built from the texts, as without a cache.
  const UniqueFd cache_dir = open_token_cache_dir();
  Arena arena;  // the blob table's
  const BlobIds& blob_ids = cache_dir ? blob_id_map(source, arena) : arena_table<BlobIds>(arena);

  // The changed files' keys, made here (looking at the run every 4,096
  // files) unless the caller has them.
  ArenaTextSet own_changed;
  const ArenaTextSet* changed = source.changed_keys;
  if (!changed) {
    if (source.changed_files &&
        !keep_paths_unless_stopped(
            own_changed, *source.changed_files,
            [](const std::string& p) { return normalized_path(p, LeadingDot::Kept); },
            [&](size_t i) { return step_due(i, kStopPeriods.items) && source.run && run_stop_requested(*source.run); }))
      return corpus;
    changed = &own_changed;
  }

  const std::vector<std::string>& listing = *source.listing;
  std::vector<std::optional<CorpusDoc>> docs(listing.size());
  const DocLoader loader{source, blob_ids, cache_dir.get(), min_len};
  std::atomic<bool> stopped{false};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, listing.size(), 8), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      // A run past its deadline or cancelled stops the cold build: the files
      // not loaded by then have no document.
      if (stopped.load(std::memory_order_relaxed)) return;
      if (source.run && run_stop_requested(*source.run)) {
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
      if (changed->contains(normalized_path(listing[i], LeadingDot::Kept))) continue;
      docs[i] = loader.load(listing[i]);
    }
  });
  corpus.docs.reserve(listing.size());
  for (auto& d : docs)
    if (d) corpus.docs.push_back(std::move(*d));

  if (cache_dir) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const uint32_t start = nanos < 0 ? 0 : static_cast<uint32_t>((nanos % 1000000000) % 256);
    prune_token_cache(cache_dir.get(), token_cache_max_bytes(), start);
  }
  return corpus;
}

}  // namespace quorvel
