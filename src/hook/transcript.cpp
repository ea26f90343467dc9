#include "hook/transcript.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "git/runner.h"
#include "resource/run_state.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/regular_file.h"
#include "util/text.h"

namespace quorvel::hook {
namespace {

constexpr std::string_view kEditTools[] = {"Edit", "Write", "MultiEdit", "NotebookEdit"};

bool is_edit_tool(std::string_view name) {
  for (std::string_view tool : kEditTools) {
    if (name == tool) return true;
  }
  return false;
}

bool names_tool_use(std::string_view text) { return text.find("\"tool_use\"") != text.npos; }

constexpr std::string_view kQuotedEditTools[] = {"\"Edit\"", "\"Write\"", "\"MultiEdit\"", "\"NotebookEdit\""};

bool names_edit_tool(std::string_view text) {
  for (std::string_view quoted : kQuotedEditTools) {
    if (text.find(quoted) != text.npos) return true;
  }
  return false;
}

// The cheap test before a line is parsed: it names a tool use of an edit tool.
bool may_hold_edit(std::string_view line) { return names_tool_use(line) && names_edit_tool(line); }

void scan_line(const std::string& line, EditedSet& edited) {
  if (!is_valid_utf8(line) || !may_hold_edit(line)) return;
  Result<Json> parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return;
  const Json& value = *parsed;
  auto message = value.find("message");
  if (message == value.end() || !message->is_object()) return;
  auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return;
  for (const std::string& path : edited_paths_in_content(*content)) edited.insert(canonical_edit_path(path));
}

// The cheap test kept over a line too long to hold: whether the quoted
// tool_use and the quoted name of an edit tool occur in it, looked for in
// the pieces of the line as they stream past (with the last bytes of the
// previous piece, so that a name cut in two is found too).
class LongLineFilter {
 public:
  void feed(std::string_view piece) {
    std::string seam = tail_;
    seam.append(piece.substr(0, kOverlap));
    look_in(seam);
    look_in(piece);
    if (piece.size() >= kOverlap) {
      tail_.assign(piece.substr(piece.size() - kOverlap));
    } else {
      tail_.append(piece);
      if (tail_.size() > kOverlap) tail_.erase(0, tail_.size() - kOverlap);
    }
  }
  bool may_hold_edit() const { return tool_use_ && edit_tool_; }

 private:
  static constexpr size_t kOverlap = 13;  // the longest quoted name less one byte

  void look_in(std::string_view text) {
    tool_use_ = tool_use_ || names_tool_use(text);
    edit_tool_ = edit_tool_ || names_edit_tool(text);
  }

  std::string tail_;
  bool tool_use_ = false;
  bool edit_tool_ = false;
};

// Streams one transcript line by line through an 8 KiB buffer; false when it
// cannot be opened or read, is no regular file (a FIFO would wait for a
// writer that may never come), runs past the budget, holds a line too long
// to read that may hold an edit, or the hook's time is spent. A line longer
// than the bound is not held: it is passed over when the cheap test tells
// that it holds no edit.
bool scan_file(const std::string& path, uint64_t& budget, std::string& line, EditedSet& edited) {
  struct stat st {};
  UniqueFd fd = open_regular_file(path, st);
  if (!fd) return false;
  std::vector<char> buf(8192);
  line.clear();
  uint64_t line_bytes = 0;  // of the current line so far, its line feed included
  std::optional<LongLineFilter> too_long;
  uint64_t steps = 0;
  auto finish_line = [&]() {
    budget -= line_bytes;
    line_bytes = 0;
    if (too_long) {
      const bool skip = !too_long->may_hold_edit();
      too_long.reset();
      return skip;
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (run_should_stop_at(++steps, 16, 0)) return false;
    scan_line(line, edited);
    line.clear();
    return true;
  };
  for (;;) {
    if (run_should_stop_at(++steps, 16, 0)) return false;
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl == chunk.npos ? chunk.size() : nl + 1);
      line_bytes += piece.size();
      if (line_bytes > budget) return false;
      if (!too_long && line.size() + piece.size() > kTranscriptLineBound) {
        too_long.emplace();
        too_long->feed(line);
        line.clear();
      }
      if (too_long) {
        too_long->feed(piece);
      } else {
        line.append(piece);
      }
      if (nl == chunk.npos) break;
      chunk.remove_prefix(nl + 1);
      if (!finish_line()) return false;
    }
  }
  return line_bytes == 0 || finish_line();
}

// The ".jsonl" files of <main transcript without its extension>/subagents,
// in directory-listing order.
std::vector<std::string> subagent_transcripts(const std::string& main) {
  std::filesystem::path p(main);
  const std::string dir = (p.parent_path() / p.stem()).string() + "/subagents";
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  uint64_t entries = 0;
  while (dirent* e = ::readdir(d.get())) {
    if (run_should_stop_at(++entries, 4096, 0)) break;
    const std::filesystem::path name(e->d_name);
    if (name.extension() == ".jsonl") {  // ".jsonl" alone has no extension
      out.push_back(dir + "/" + e->d_name);
    }
  }
  return out;
}

}  // namespace

void EditedSet::insert(std::string_view path) { paths_.insert(normalized_path(path, LeadingDot::Dropped)); }
bool EditedSet::contains(std::string_view path) const { return paths_.count(normalized_path(path, LeadingDot::Dropped)) > 0; }

std::vector<std::string> edited_paths_in_content(const Json& content) {
  std::vector<std::string> out;
  if (!content.is_array()) return out;
  for (const Json& block : content) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    auto name = block.find("name");
    auto input = block.find("input");
    if (type == block.end() || !type->is_string() || *type != "tool_use") continue;
    if (name == block.end() || !name->is_string() || !is_edit_tool(name->get_ref<const std::string&>())) continue;
    if (input == block.end() || !input->is_object()) continue;
    for (const char* key : {"file_path", "notebook_path"}) {
      auto path = input->find(key);
      if (path != input->end() && path->is_string()) {
        out.push_back(path->get<std::string>());
        break;
      }
    }
  }
  return out;
}

std::string canonical_edit_path(std::string_view path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p{std::string(path)};
  fs::path canonical = fs::canonical(p, ec);
  if (!ec) return canonical.string();
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const size_t slash = text.rfind('/');
  // A bare name's parent is the empty path, which names no directory.
  if (slash == std::string::npos) return std::string(path);
  const std::string last = text.substr(slash + 1);
  if (text == "/" || last.empty() || last == "." || last == "..") return std::string(path);
  const fs::path parent(slash == 0 ? "/" : text.substr(0, slash));
  fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return std::string(path);
  return (canonical_parent / last).string();
}

std::optional<EditedSet> session_edit_set(const HookPayload& payload) {
  const std::string* main = payload_string(payload, "transcript_path");
  if (!main) return std::nullopt;
  std::vector<std::string> files{*main};
  for (std::string& f : subagent_transcripts(*main)) files.push_back(std::move(f));
  EditedSet edited;
  uint64_t budget = kTranscriptBudget;
  std::string line;
  for (const std::string& file : files) {
    if (!hook_time_left() || !scan_file(file, budget, line, edited)) return std::nullopt;
  }
  return edited;
}

}  // namespace quorvel::hook
