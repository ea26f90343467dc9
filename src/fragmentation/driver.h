#pragma once
// Reads a run's files and cuts them into fragments: files are read and
// admitted in path order, a batch at a time, with the run polled and the
// total-byte budget checked before each batch of candidate files; admitted
// files are fragmented on the shared worker pool as workers come free. Each
// file is capped in fragments (the fragments that touch the change always
// survive), generated files are cut to short excerpts, and fragments already
// seen are dropped.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "git/diff.h"
#include "resource/run_state.h"
#include "source/file_text.h"
#include "types/fragment.h"
#include "types/fragment_id.h"
#include "util/once_flag.h"

namespace quorvel {

class CatFileSession;

// One file of a batch: the path as the caller gave it and its decoded text.
struct BatchItem {
  std::string path;
  std::string text;
};

// The lines the change touches, per file. Hunks carry root-joined paths and
// fragments whatever form the caller gave, so both are looked up by
// `repo_path_key`.
// Built at its first look-up: only a file over its fragment cap asks, and a
// change of a million hunks whose run stops while it reads pays for no index.
class HunkIndex {
 public:
  HunkIndex() = default;
  // `hunks` outlives the index.
  HunkIndex(std::string_view root, const std::vector<DiffHunk>& hunks) : root_(root), hunks_(&hunks) {}

  // Whether lines start..end overlap a hunk of the file whose key is given.
  bool overlaps(std::string_view path_key, uint32_t start, uint32_t end) const;
  bool empty() const { return !hunks_ || hunks_->empty(); }

 private:
  void build() const;

  std::string root_;
  const std::vector<DiffHunk>* hunks_ = nullptr;
  mutable OnceFlag built_;
  // First and last covered line of every hunk (64-bit: a hunk's end may not
  // fit 32 bits).
  mutable std::unordered_map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> ranges_;
};

// The number of files read per batch: the worker pool's size, at least 1.
size_t fragment_batch_size();

// Loads each path in order (`load_file_text`) and keeps those with text.
// Records on the run, under the path relative to the root: lossy text as
// non_utf8_content (the text is kept), a copy over the byte cap as
// file_too_large, a read stopped by the run with its reason.
std::vector<BatchItem> read_file_text_for_batch(std::span<const std::string> paths, std::string_view root,
                                                const std::vector<std::string>& revisions,
                                                CatFileSession* blob_reader, bool changed, RunState& run);

// Loads each path as read_file_text_for_batch does, a batch at a time until
// the run stops, and records on the run each one left without text for a
// reason (a copy over the byte cap, a read stopped by the run), keeping no
// text: for a change whose files are not fragmented but are still named
// when they could not be read.
void note_unread_files(const std::vector<std::string>& paths, std::string_view root,
                       const std::vector<std::string>& revisions, CatFileSession* blob_reader, bool changed,
                       RunState& run);

// The fragments of one file: the registry's first non-empty answer, capped
// (changed files at ten times the per-file cap, generated files at 5,
// others at the per-file cap, recorded as fragment_limit), and for a
// generated file with its long fragments cut to 30-line excerpts. Never
// throws: a file that cannot be fragmented has none.
std::vector<Fragment> fragment_file(const BatchItem& item, std::string_view root, bool changed,
                                    const HunkIndex& hunks, RunState& run);

// Caps one file's fragments: the `cap` largest by line span (parser order
// among equal spans) are kept, plus every priority fragment: one that
// overlaps a hunk of the file (`path_key` as `repo_path_key` gives it) and,
// in a generated file, a fragment of at most 2 lines that opens a manifest
// object ("apiVersion:", "kind:", "metadata:"). The result is ordered by id
// and may hold more than `cap` fragments.
std::vector<Fragment> cap_file_fragments(std::vector<Fragment> fragments, uint64_t cap, bool generated,
                                         const HunkIndex& hunks, std::string_view path_key);

// A fragment of a generated file spanning and holding more than `line_limit`
// lines becomes its first `line_limit` lines and a marker naming the lines
// left out ("\n# ... [N more lines]"), ending at start + line_limit - 1, with
// its identifiers and token count computed at once. Others are returned as
// they are.
Fragment shorten_generated_fragment(Fragment fragment, uint64_t line_limit);

// fragment_file for every item on the worker pool, in item order.
std::vector<std::vector<Fragment>> fragment_files(std::span<const BatchItem> items, std::string_view root,
                                                  bool changed, const HunkIndex& hunks, RunState& run);

// Whether a call of `load_and_fragment_files` adds the ids it returns to
// `seen` (callers that fragment more files afterwards), or only skips the
// ids already there (a last call, whose set is read no more).
enum class SeenIds { Record, ConsultOnly };

// Where a call of `load_and_fragment_files` places its fragments' shared
// texts and identifier lists: in blocks of their own, or in an arena per
// worker (see FragmentArena) for callers that keep nearly all of them
// together and let them go together (a whole-project graph, an analysis's
// changed files), whose frees are then a few chunks instead of blocks per
// fragment. A large file's fragments keep blocks of their own either way.
enum class FragmentTexts { Separate, Pooled };

// Reads and fragments `paths` for the run and returns their fragments in
// file order, skipping every id already in `seen` or returned before (`seen`
// gains the ids returned unless `seen_ids` is ConsultOnly). Files are admitted in path order a batch at a time: a candidate
// call (`changed` false) polls the run and checks max_source_bytes before
// each batch and stops at the first refusal; a changed-file call reads
// everything up to the run's deadline or cancel, and 256 more files once
// it is stopped (its test countdown untouched). Each worker of the pool takes the next admitted file as soon
// as it is done with one (the next batch is admitted once the admitted files
// are all taken), so that no worker waits for the slowest file of a batch.
// `hunks` are the change's hunks (empty for candidates). `files_per_batch` 0
// means `fragment_batch_size()`. `read_ahead` holds texts the run has read
// already. `texts` says where the fragments' texts go. Never fails.
std::vector<Fragment> load_and_fragment_files(const std::vector<std::string>& paths, std::string_view root,
                                              const std::vector<std::string>& revisions, FragmentIdSet& seen,
                                              CatFileSession* blob_reader, bool changed, RunState& run,
                                              const std::vector<DiffHunk>& hunks, size_t files_per_batch = 0,
                                              const ReadAhead* read_ahead = nullptr,
                                              SeenIds seen_ids = SeenIds::Record,
                                              FragmentTexts texts = FragmentTexts::Separate);

// Drops from `found`, keeping its order, each fragment whose id a fragment
// of `kept` has (the discovered files' fragments that a changed file gave
// already). An empty `found` costs nothing.
void drop_fragments_with_ids_of(std::vector<Fragment>& found, std::span<const Fragment> kept);

}  // namespace quorvel
