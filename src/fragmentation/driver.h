#pragma once
// Reads a run's files in batches and cuts them into fragments: reading is
// sequential on the calling thread, with the run polled and the total-byte
// budget checked before each batch of candidate files; fragmenting is
// parallel within a batch on the shared worker pool. Each file is capped in
// fragments (the fragments that touch the change always survive), generated
// files are cut to short excerpts, and fragments already seen are dropped.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "git/diff.h"
#include "resource/run_state.h"
#include "types/fragment.h"
#include "types/fragment_id.h"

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
class HunkIndex {
 public:
  HunkIndex() = default;
  HunkIndex(std::string_view root, const std::vector<DiffHunk>& hunks);

  // Whether lines start..end overlap a hunk of the file whose key is given.
  bool overlaps(std::string_view path_key, uint32_t start, uint32_t end) const;
  bool empty() const { return ranges_.empty(); }

 private:
  // First and last covered line of every hunk (64-bit: a hunk's end may not
  // fit 32 bits).
  std::unordered_map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> ranges_;
};

// The number of files read per batch: the worker pool's size, at least 1.
size_t fragment_batch_size();

// Reads and fragments `paths` in batches for the run and returns their
// fragments in file order, skipping every id already in `seen` (which gains
// the ids returned). A candidate call (`changed` false) polls the run and
// checks max_source_bytes before each batch and stops at the first refusal; a
// changed-file call reads everything. `hunks` are the change's hunks (empty
// for candidates). `files_per_batch` 0 means `fragment_batch_size()`; a run
// without limits may take larger batches, whose files the pool balances
// better (a batch waits for its slowest file). Never fails.
std::vector<Fragment> load_and_fragment_files(const std::vector<std::string>& paths, std::string_view root,
                                              const std::vector<std::string>& revisions, FragmentIdSet& seen,
                                              CatFileSession* blob_reader, bool changed, RunState& run,
                                              const std::vector<DiffHunk>& hunks, size_t files_per_batch = 0);

}  // namespace quorvel
