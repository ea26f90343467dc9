#include "git/filter_drivers.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "git/filter_drivers_internal.h"
#include "git/git_error.h"
#include "git/runner.h"
#include "git/work_tree_file.h"
#include "resource/env.h"
#include "resource/run_state.h"
#include "util/text.h"

namespace quorvel {
namespace {

std::atomic<int64_t> g_settle_ns{2'000'000'000};

int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- What the files looked like ----

struct StatRecord {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  mode_t mode = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const StatRecord&) const = default;
};

StatRecord stat_record(const std::string& path, bool follow) {
  StatRecord r;
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return r;
  r.exists = true;
  r.dev = st.st_dev;
  r.ino = st.st_ino;
  r.size = st.st_size;
  r.mode = st.st_mode;
  r.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  r.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return r;
}

// A path as git reads it: the entry itself and, through any links, what it
// leads to; an edit of a link's target changes the stamp as an edit of the
// file does.
struct FileStamp {
  std::string path;
  bool identity_only = false;
  StatRecord entry;
  StatRecord target;
  bool operator==(const FileStamp&) const = default;
};

// `identity_only`: a directory counts by what it is, not by its times (a
// ".git" directory changes them whenever git adds or removes a file in it).
FileStamp stamp_of(std::string path, bool identity_only = false) {
  FileStamp s;
  s.identity_only = identity_only;
  s.entry = stat_record(path, false);
  s.target = stat_record(path, true);
  for (StatRecord* r : {&s.entry, &s.target}) {
    if (identity_only && S_ISDIR(r->mode)) r->size = r->mtime_ns = r->ctime_ns = 0;
  }
  s.path = std::move(path);
  return s;
}

// Unchanged for long enough before `since_ns` that a rewrite within the same
// clock tick cannot hide behind the same stamp.
bool settled(const FileStamp& s, int64_t since_ns) {
  const int64_t limit = since_ns - g_settle_ns.load(std::memory_order_relaxed);
  for (const StatRecord* r : {&s.entry, &s.target})
    if (r->exists && (r->mtime_ns >= limit || r->ctime_ns >= limit)) return false;
  return true;
}

std::optional<std::string> real_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The ".git" entry of the directory and of each of its ancestors: a new one
// anywhere would make git find another repository from here.
void stamp_discovery_path(const std::string& canonical_dir, std::vector<FileStamp>& watch) {
  std::string d = canonical_dir;
  for (;;) {
    watch.push_back(stamp_of(d == "/" ? std::string("/.git") : d + "/.git", true));
    if (d == "/" || d.empty()) break;
    size_t slash = d.rfind('/');
    d = slash == 0 ? std::string("/") : d.substr(0, slash);
  }
}

// ---- The cache ----

struct CacheEntry {
  std::string canonical_dir;
  std::vector<FileStamp> watch;
  FilterPlan plan;
  bool default_attributes = false;  // the attributes file is git's default, which the environment decides
};

constexpr size_t kCacheLimit = 256;
std::mutex g_cache_mutex;
std::atomic<uint64_t> g_lookups{0};
std::unordered_map<std::string, CacheEntry>& cache() {
  static auto* entries = new std::unordered_map<std::string, CacheEntry>();  // never destroyed: used at exit
  return *entries;
}

// A lookup whose files were written too recently to be trusted beyond their
// stamps is kept for the run that made it only, so that the commands of one
// call (a dozen or more) share it while the files keep their stamps.
struct RunScopedEntry {
  std::weak_ptr<RunState> run;
  CacheEntry entry;
};
std::unordered_map<std::string, std::vector<RunScopedEntry>>& run_cache() {
  static auto* entries = new std::unordered_map<std::string, std::vector<RunScopedEntry>>();
  return *entries;
}

void drop_ended_runs() {
  for (auto it = run_cache().begin(); it != run_cache().end();) {
    std::erase_if(it->second, [](const RunScopedEntry& e) { return e.run.expired(); });
    it = it->second.empty() ? run_cache().erase(it) : std::next(it);
  }
}

std::string default_attributes_file();

bool still_valid(const CacheEntry& entry, const std::string& dir) {
  std::optional<std::string> canonical = real_path(dir);
  if (!canonical || *canonical != entry.canonical_dir) return false;
  if (entry.default_attributes && entry.plan.attributes_file != default_attributes_file()) return false;
  for (const FileStamp& s : entry.watch)
    if (!(stamp_of(s.path, s.identity_only) == s)) return false;
  return true;
}

// ---- Lookup commands ----

// Runs a lookup command, keeping at most the lookup cap: none when git
// cannot be found (the command itself reports that when it starts).
Result<std::optional<GitOutput>> lookup_output(GitCommand cmd) {
  cmd.stdout_cap = std::min(cmd.stdout_cap, kFilterLookupCap);
  int start_errno = 0;
  auto child = spawn_git(cmd, &start_errno);
  if (!child) {
    if (start_errno == ENOENT) return std::optional<GitOutput>();
    return child.error();
  }
  child->stdin_pipe.reset();
  auto out = wait_with_deadline(*child, capture_wait_context(), std::nullopt, cmd.stdout_cap);
  if (!out) return out.error();
  if (out->stdout_over_cap) return git_output_cap_error(cmd.args, cmd.stdout_cap).to_error();
  return std::optional<GitOutput>(std::move(*out));
}

// The output of a lookup that must succeed (exit code 0, or a search that
// found nothing when `no_match_ok`); a failure is the command's error.
Result<std::optional<std::string>> required_output(const GitCommand& cmd, bool no_match_ok = false) {
  auto out = lookup_output(cmd);
  if (!out) return out.error();
  if (!*out) return std::optional<std::string>();
  GitOutput& o = **out;
  if (o.success()) return std::optional<std::string>(std::move(o.stdout_data));
  if (no_match_ok && found_no_match(o)) return std::optional<std::string>(std::string());
  return git_failure_error(cmd.dir, cmd.args, utf8_lossy(o.stderr_data)).to_error();
}

// The output of a reader of the index: none when git cannot read the index
// (a git that cannot read it takes no attributes from it either), an error
// when git could not be asked or said more than the lookup keeps.
Result<std::optional<std::string>> index_output(const GitCommand& cmd, bool no_match_ok) {
  auto out = lookup_output(cmd);
  if (!out) return out.error();
  if (!*out) return std::optional<std::string>();
  GitOutput& o = **out;
  if (o.success() || (no_match_ok && found_no_match(o)))
    return std::optional<std::string>(std::move(o.stdout_data));
  return std::optional<std::string>();
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && to_lower_ascii(text.substr(0, prefix.size())) == prefix;
}

// ---- The configuration ----

constexpr std::string_view kDriverVars[] = {"clean", "smudge", "process", "required"};

struct ConfigDrivers {
  std::vector<std::string> repository_names;  // defined by the repository (local, worktree)
  std::map<std::string, bool> repository_process;  // name -> the repository gives it a `process`
  // The user's own definitions (system, global, command line): name -> var -> value.
  std::map<std::string, std::map<std::string, std::string>> users;
  bool has_includes = false;  // the repository's config includes other files
  bool sets_attributes_file = false;  // some scope sets core.attributesFile
};

void add_unique(std::vector<std::string>& names, std::string name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

// `git config --show-scope -z --list` records: scope NUL key LF value NUL
// (a key without a value has no LF).
ConfigDrivers parse_config_drivers(std::string_view listing) {
  ConfigDrivers out;
  std::vector<std::string_view> fields = split_every(listing, '\0');
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    std::string_view scope = fields[i];
    const bool users = scope == "system" || scope == "global" || scope == "command";
    std::string_view record = fields[i + 1];
    size_t lf = record.find('\n');
    std::string_view key = record.substr(0, lf);
    std::string_view value = lf == std::string_view::npos ? std::string_view() : record.substr(lf + 1);
    if (!users && (starts_with_ascii_ci(key, "include.") || starts_with_ascii_ci(key, "includeif.")))
      out.has_includes = true;
    if (to_lower_ascii(key) == "core.attributesfile") out.sets_attributes_file = true;
    if (!starts_with_ascii_ci(key, "filter.")) continue;
    size_t last_dot = key.rfind('.');
    if (last_dot < 7) continue;  // "filter.<var>" names no driver
    std::string name(key.substr(7, last_dot - 7));
    if (users) {
      std::string var = to_lower_ascii(key.substr(last_dot + 1));
      if (std::find(std::begin(kDriverVars), std::end(kDriverVars), var) != std::end(kDriverVars))
        out.users[name][var] = std::string(value);
    } else {
      if (to_lower_ascii(key.substr(last_dot + 1)) == "process") out.repository_process[name] = true;
      add_unique(out.repository_names, std::move(name));
    }
  }
  return out;
}

// ---- The attributes ----

// The white space that separates words on an attributes line.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Every driver an attributes text names ("filter=<name>" anywhere on a line,
// macro definitions included). Reading more than git would is harmless: a
// name that names no driver only gets an empty definition.
void attribute_driver_names(std::string_view text, std::vector<std::string>& names) {
  size_t pos = 0;
  while ((pos = text.find("filter=", pos)) != std::string_view::npos) {
    const bool at_word_start = pos == 0 || is_blank(text[pos - 1]);
    pos += 7;
    size_t end = pos;
    while (end < text.size() && !is_blank(text[end])) ++end;
    if (at_word_start && end > pos) add_unique(names, std::string(text.substr(pos, end - pos)));
    pos = end;
  }
}

// Reads an attributes file whole, stamping it before and after the read.
Result<void> read_attributes_file(const std::string& path, std::vector<std::string>& names,
                                  std::vector<FileStamp>& watch, bool& cacheable) {
  FileStamp before = stamp_of(path);
  FileRead read = read_regular_file(path, kFilterLookupCap);
  if (read.status == FileRead::Status::TooLarge)
    return GitError::command_failed("cannot read the attributes file " + path + ": it holds more than " +
                                    std::to_string(kFilterLookupCap) + " bytes")
        .to_error();
  // Absent or unreadable: git cannot read it either, so it names nothing.
  if (read.status == FileRead::Status::Ok) attribute_driver_names(read.bytes, names);
  if (!(stamp_of(path) == before)) cacheable = false;
  watch.push_back(std::move(before));
  return ok_result();
}

// The attributes file that git reads when no configuration sets one: in the
// user's configuration directory, as the environment places it.
std::string default_attributes_file() {
  if (std::optional<std::string> xdg = env_raw("XDG_CONFIG_HOME"); xdg && !xdg->empty())
    return *xdg + "/git/attributes";
  if (std::optional<std::string> home = env_raw("HOME")) return *home + "/.config/git/attributes";
  return "/dev/null";
}

// The attributes file git reads in `dir`: core.attributesFile as git expands
// it (the last value of all scopes), else the default. None when git cannot
// be found.
Result<std::optional<std::string>> attributes_file_of(const std::string& dir, const ConfigDrivers& config) {
  if (!config.sets_attributes_file) return std::optional<std::string>(default_attributes_file());
  GitCommand get = protected_git_command(dir);
  get.add_args({"config", "--type=path", "--get", "core.attributesFile"});
  auto value = required_output(get);
  if (!value) return value.error();
  if (!*value) return std::optional<std::string>();
  std::string path = std::move(**value);
  if (path.ends_with('\n')) path.pop_back();
  return std::optional<std::string>(std::move(path));
}

struct Location {
  std::string git_dir;
  std::string common_dir;
  std::optional<std::string> top;  // the work tree's top level, when `dir` lies in one
};

// Where the repository at `dir` keeps its files; none outside a repository.
Result<std::optional<Location>> locate(const std::string& dir) {
  GitCommand where = protected_git_command(dir);
  where.add_args({"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir", "--is-inside-work-tree",
                  "--show-cdup"});
  where.stderr_mode = ChildStream::Null;
  auto out = lookup_output(where);
  if (!out) return out.error();
  if (!*out || !(*out)->success()) return std::optional<Location>();
  std::vector<std::string_view> lines = split_every((*out)->stdout_data, '\n');
  if (lines.size() < 3 || lines[0].empty() || lines[1].empty()) return std::optional<Location>();
  Location loc{std::string(lines[0]), std::string(lines[1]), std::nullopt};
  if (lines[2] == "true") {
    std::string cdup = lines.size() > 3 ? std::string(lines[3]) : std::string();
    loc.top = real_path(dir + "/" + cdup);
    if (!loc.top) return GitError::command_failed("cannot find the top level of the work tree at " + dir).to_error();
  }
  return std::optional<Location>(std::move(loc));
}

std::vector<FilterDriver> build_drivers(const ConfigDrivers& config, const std::vector<std::string>& attribute_names) {
  std::vector<std::string> names = config.repository_names;
  for (const std::string& n : attribute_names) add_unique(names, n);
  std::vector<FilterDriver> plan;
  plan.reserve(names.size());
  for (std::string& name : names) {
    FilterDriver d;
    if (auto it = config.users.find(name); it != config.users.end()) {
      auto value = [&](const char* var) {
        auto v = it->second.find(var);
        return v == it->second.end() ? std::string() : v->second;
      };
      d.clean = value("clean");
      d.smudge = value("smudge");
      if (it->second.count("process"))
        d.process = value("process");
      else if (!config.repository_process.count(name))
        d.process.reset();  // an empty one would shadow the user's clean and smudge
      if (it->second.count("required")) d.required = value("required");
    }
    d.name = std::move(name);
    plan.push_back(std::move(d));
  }
  return plan;
}

// `to_cache` gets the entry when the files it was read from stayed put during
// the lookup; `settled_files` tells whether they had also stood unchanged for
// the settling time before it.
Result<FilterPlan> look_up(const std::string& dir, std::optional<CacheEntry>& to_cache, bool& settled_files) {
  g_lookups.fetch_add(1, std::memory_order_relaxed);
  const int64_t started_ns = wall_clock_ns();
  std::optional<std::string> canonical = real_path(dir);
  std::vector<FileStamp> watch;
  if (canonical) stamp_discovery_path(*canonical, watch);

  auto location = locate(dir);
  if (!location) return location.error();
  const std::optional<Location>& loc = *location;

  // What the configuration listing and the index readers read, stamped
  // before they run and compared afterwards.
  std::vector<std::string> read_by_git;
  if (loc) {
    // "commondir" tells a linked work tree where its configuration lies.
    read_by_git = {loc->common_dir + "/config", loc->git_dir + "/config.worktree", loc->git_dir + "/index",
                   loc->git_dir + "/commondir"};
  }
  std::vector<FileStamp> before;
  for (const std::string& p : read_by_git) before.push_back(stamp_of(p));

  // Read only: `git config --list` runs nothing the configuration names.
  GitCommand list = protected_git_command(dir);
  list.add_args({"config", "--show-scope", "-z", "--includes", "--list"});
  auto listing = required_output(list);
  if (!listing) return listing.error();
  if (!*listing) return FilterPlan{};  // no git: the command itself says so
  const ConfigDrivers config = parse_config_drivers(**listing);
  listing->reset();

  bool cacheable = canonical.has_value() && loc.has_value() && !config.has_includes;
  std::vector<std::string> attribute_names;
  auto attributes_file = attributes_file_of(dir, config);
  if (!attributes_file) return attributes_file.error();
  if (!*attributes_file) return FilterPlan{};
  if (const std::string& f = **attributes_file; !f.empty() && f != "/dev/null") {
    std::string path = f.starts_with('/') ? f : dir + "/" + f;
    if (auto r = read_attributes_file(path, attribute_names, watch, cacheable); !r) return r.error();
  }
  if (loc) {
    for (const std::string& info : {loc->git_dir + "/info/attributes", loc->common_dir + "/info/attributes"}) {
      if (auto r = read_attributes_file(info, attribute_names, watch, cacheable); !r) return r.error();
    }
  }
  // An index that is no regular file (a FIFO would block its reader) is left
  // to the command, which refuses or fails on it.
  struct stat index_st;
  const bool index_readable = loc && (::stat((loc->git_dir + "/index").c_str(), &index_st) != 0 ||
                                      S_ISREG(index_st.st_mode));
  if (loc && loc->top) {
    const std::string& top = *loc->top;
    // The top level's own attributes file, and the tracked ones, as the index
    // holds them and as the work tree holds them.
    std::vector<std::string> paths{top + "/.gitattributes"};
    GitCommand indexed = protected_git_command(top);
    drop_pathspec_switches(indexed);
    indexed.add_args({"grep", "--cached", "-h", "-I", "-o", "-E", "-e", "filter=[^[:space:]]+", "--",
                      ":(glob)**/.gitattributes"});
    GitCommand tracked = protected_git_command(top);
    drop_pathspec_switches(tracked);
    tracked.add_args({"ls-files", "-z", "--cached", "--", ":(glob)**/.gitattributes"});
    if (index_readable) {
      auto files = index_output(tracked, false);
      if (!files) return files.error();
      bool any_tracked = false;
      if (*files) {
        for (std::string_view f : split_every(**files, '\0')) {
          if (f.empty()) continue;
          any_tracked = true;
          if (f != ".gitattributes") paths.push_back(top + "/" + std::string(f));
        }
      }
      // Only then are blobs read (which opens the object store).
      if (any_tracked) {
        auto in_index = index_output(indexed, true);
        if (!in_index) return in_index.error();
        if (*in_index) attribute_driver_names(**in_index, attribute_names);
      }
    }
    for (const std::string& p : paths) {
      if (auto r = read_attributes_file(p, attribute_names, watch, cacheable); !r) return r.error();
    }
  }

  FilterPlan plan{build_drivers(config, attribute_names), std::move(**attributes_file)};
  if (plan.drivers.size() > kMaxFilterDrivers)
    return GitError::command_failed("the repository names more than " + std::to_string(kMaxFilterDrivers) +
                                    " filter drivers")
        .to_error();

  for (size_t i = 0; i < read_by_git.size(); ++i) {
    if (!(stamp_of(read_by_git[i]) == before[i])) cacheable = false;
    watch.push_back(std::move(before[i]));
  }
  settled_files = std::all_of(watch.begin(), watch.end(), [&](const FileStamp& s) { return settled(s, started_ns); });
  if (cacheable) to_cache = CacheEntry{*canonical, std::move(watch), plan, !config.sets_attributes_file};
  return plan;
}

}  // namespace

Result<FilterPlan> repository_filter_plan(std::string_view dir_view) {
  const std::string dir(dir_view);
  const RunPtr run = current_run();
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    auto it = cache().find(dir);
    if (it != cache().end()) {
      if (still_valid(it->second, dir)) return it->second.plan;
      cache().erase(it);
    }
    if (auto r = run_cache().find(dir); run && r != run_cache().end()) {
      for (auto e = r->second.begin(); e != r->second.end(); ++e) {
        if (e->run.lock() != run) continue;
        if (still_valid(e->entry, dir)) return e->entry.plan;
        r->second.erase(e);
        break;
      }
    }
  }
  std::optional<CacheEntry> entry;
  bool settled_files = false;
  auto plan = look_up(dir, entry, settled_files);
  if (plan && entry) {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    if (settled_files) {
      if (cache().size() >= kCacheLimit) cache().clear();
      cache()[dir] = std::move(*entry);
    } else if (run) {
      drop_ended_runs();
      if (run_cache().size() >= kCacheLimit) run_cache().clear();
      std::vector<RunScopedEntry>& entries = run_cache()[dir];
      std::erase_if(entries, [&](const RunScopedEntry& e) { return e.run.lock() == run; });
      entries.push_back({run, std::move(*entry)});
    }
  }
  return plan;
}

uint64_t filter_plan_lookups() { return g_lookups.load(std::memory_order_relaxed); }

Result<std::vector<std::string>> repository_filter_drivers(std::string_view dir) {
  auto plan = repository_filter_plan(dir);
  if (!plan) return plan.error();
  std::vector<std::string> names;
  for (const FilterDriver& d : plan->drivers) names.push_back(d.name);
  return names;
}

void apply_filter_plan(GitCommand& cmd, const FilterPlan& plan) {
  uint64_t base = 0;
  if (std::optional<std::string> inherited = env_text("GIT_CONFIG_COUNT")) {
    std::optional<uint64_t> n = parse_unsigned_decimal(*inherited);
    if (n && *n < 100000) base = *n;
  }
  uint64_t index = base;
  auto set = [&](std::string key, const std::string& value) {
    cmd.set_env("GIT_CONFIG_KEY_" + std::to_string(index), std::move(key));
    cmd.set_env("GIT_CONFIG_VALUE_" + std::to_string(index), value);
    ++index;
  };
  set("core.attributesFile", plan.attributes_file);
  for (const FilterDriver& d : plan.drivers) {
    for (auto [var, value] : {std::pair<const char*, const std::string*>{"clean", &d.clean},
                              {"smudge", &d.smudge},
                              {"process", d.process ? &*d.process : nullptr},
                              {"required", &d.required}}) {
      if (value) set("filter." + d.name + "." + var, *value);
    }
  }
  cmd.set_env("GIT_CONFIG_COUNT", std::to_string(index));
}

ScopedFilterCacheSettleTime::ScopedFilterCacheSettleTime(int64_t nanoseconds)
    : previous_(g_settle_ns.exchange(nanoseconds)) {}
ScopedFilterCacheSettleTime::~ScopedFilterCacheSettleTime() { g_settle_ns.store(previous_); }

}  // namespace quorvel
