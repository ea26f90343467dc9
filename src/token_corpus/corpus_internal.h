#pragma once
// The test seams of token_corpus/corpus.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "token_corpus/corpus.h"

namespace quorvel {

// The cache root from QUORVEL_TOKEN_CACHE_DIR, XDG_CACHE_HOME or HOME; none
// when no usable value is set.
std::optional<std::string> token_cache_root();
// "v1-l3" below the root.
std::string token_cache_dir_name();

// The cache directory below the root, opened: every level from the root's
// "quorvel" (or, under QUORVEL_TOKEN_CACHE_DIR, from the named directory
// itself) down is made 0700 when missing and used only when it is a
// directory, not a link, owned by the user and writable by nobody else, and
// every directory above those levels must be trusted, and every link there
// the user's or root's (see util/private_files.h). Invalid (no cache for the
// run) otherwise.
UniqueFd open_token_cache_dir();

// The terms of a text: identifiers of at least `min_len` bytes, lower-cased,
// counted.
CorpusDoc tokenize_document(std::string path, std::string_view text, size_t min_len);

// The entry of a blob id: none unless the id has at least 3 characters, all
// hexadecimal; else dir/<first two>/<rest>.
std::optional<std::string> cache_entry_path(std::string_view cache_dir, std::string_view blob_id);

// The compact JSON text of an entry (terms sorted by bytes).
std::string serialize_stored_doc(const CorpusDoc& doc);
// A strict reader of an entry: a missing or repeated member, a wrong type, a
// value out of range or trailing text gives none.
std::optional<CorpusDoc> parse_stored_doc(std::string_view text, std::string path);

// The largest entry that a blob of `blob_size` bytes can give: a bound that
// the entry format and the terms of such a text cannot exceed.
uint64_t max_stored_doc_bytes(uint64_t blob_size);

// The entry of `blob_id` in the open cache directory `cache_dir`: none when
// it is missing or refused (its shard is not private; it is a link, not a
// regular file, another user's, or bigger than `max_bytes`).
std::optional<std::string> read_cache_entry(int cache_dir, std::string_view blob_id, uint64_t max_bytes);

// Writes `bytes` as the entry of `blob_id` in the open cache directory
// through a temporary file in its shard and a rename; false when it could not
// (a shard that is not private is never written into).
bool write_cache_entry(int cache_dir, std::string_view blob_id, std::string_view bytes);

// git's blob id (SHA-1 object format) of `bytes`.
std::string git_blob_sha1(std::string_view bytes);

// QUORVEL_TOKEN_CACHE_MAX_BYTES, read at each call (0: no pruning).
uint64_t token_cache_max_bytes();
// Trims 16 shards of the open cache directory, starting at `start_shard`, to
// 80% of their share of `budget`, oldest entries first; young temporary files
// are left alone. Only private shards are visited, and only the cache's own
// files (entry and temporary names, regular files of the user's) are counted
// or removed.
void prune_token_cache(int cache_dir, uint64_t budget, uint32_t start_shard);

}  // namespace quorvel
