/*
 * Holds Python docstrings as compile-time string constants, built by joining adjacent literals
 * with macros for the wording that several functions share. The macros that describe arguments or
 * limits end in a line feed, so they can be stacked one after another; the two that end in RAISES
 * and the one about the interpreter lock end in a full stop, so the text after them must bring its
 * own line break. The macros are undefined again at the end, which keeps them out of whatever
 * includes the header. Names, order and defaults in a signature must agree with the parameters the
 * argument parser uses, since nothing here checks that.
 */
#pragma once
// The docstrings of the module's functions, read by the function table: the
// text signature first (the host derives `__text_signature__` and
// `inspect.signature` from it), then what the function takes, returns and
// raises. Arguments that several functions share are described once, below.

namespace quorvel::py {

// A directory below the top of the work tree will do as well, so callers need not find the
// repository's root first.
#define QUORVEL_DOC_ROOT_DIR "root_dir: a directory inside the repository's work tree.\n"
// The empty string and "staged" look at different things: "" compares the work tree with the index
// and adds untracked files, while "staged" takes what has been added to the index. A plain
// revision differs from a range in that its other side is the work tree, so uncommitted edits
// count.
#define QUORVEL_DOC_DIFF_RANGE                                                \
  "diff_range: what changed: a revision (the work tree compared with it), a\n" \
  "    range \"A..B\" or \"A...B\", \"staged\" (the index), or a time window\n"  \
  "    such as \"24h\", \"8d\" or \"1h30m\" (the commits of that window); \"\"\n" \
  "    means no range: the work tree's unstaged changes and untracked files.\n"
// The derived budget is clamped at both ends: a change of 1000 tokens gives 3000 and is raised to
// 8000, one of 10000 gives 30000 and stands, one of 20000 gives 60000 and is cut to 48000. An
// explicit number is a different case from None, so the two must stay distinguishable up to the
// selection.
#define QUORVEL_DOC_BUDGET_TOKENS                                                 \
  "budget_tokens: the token budget of the selection, in o200k_base tokens;\n"    \
  "    None derives it from the change (three times the tokens of the changed\n" \
  "    fragments, between 8000 and 48000).\n"
// Both ends are excluded, so 0 and 1 are refused, and refused even in a mode that makes no use of
// the factor. The functions that take alpha list this as a RuntimeError, not a ValueError.
#define QUORVEL_DOC_ALPHA                                                      \
  "alpha: the damping factor of the ppr scoring mode (DEFAULT_ALPHA); every\n" \
  "    mode checks that it lies strictly between 0 and 1.\n"
// Zero is a valid threshold; a negative number, an infinity or a NaN is not. The default depends
// on the scoring mode, so passing 0.05 is the same as None in the other modes but lowers the
// threshold in bm25.
#define QUORVEL_DOC_TAU                                                          \
  "tau: the selection threshold, finite and not negative; None means 0.05,\n"   \
  "    or 0.12 in the bm25 scoring mode.\n"
// Letter case is ignored here, unlike the level argument of the graph functions, which must match
// exactly.
#define QUORVEL_DOC_SCORING_MODE \
  "scoring_mode: one of SCORING_MODES, in any letter case (DEFAULT_SCORING).\n"
// One limit covers the whole run together with its git commands, so they share the time. A
// function whose timeout applies to single commands needs its own wording, as get_raw_diff_text
// has.
#define QUORVEL_DOC_TIMEOUT                                                     \
  "timeout: seconds (DEFAULT_TIMEOUT): the wall-clock limit of the run and of\n" \
  "    the git commands it runs.\n"
// A lone str is refused because Python would iterate it letter by letter: "src" would turn into
// the three pathspecs "s", "r" and "c". An empty list, the default, restricts nothing.
#define QUORVEL_DOC_PATHS                                                     \
  "paths: git pathspecs that restrict the change to these paths (a list or\n" \
  "    tuple of str; a str alone is refused).\n"
// What a limit means to the analysis functions, and how their errors map.
#define QUORVEL_DOC_ANALYSIS_LIMITS                                              \
  "Reaching a limit, the timeout or a cancellation (CancelToken.scope) raises\n" \
  "nothing: the run stops what it was doing and its coverage says which limit\n" \
  "it met. Only a git command whose output the result cannot do without\n"     \
  "fails, with GitError.\n"
// Begins in the middle of a sentence, so it has to follow "Raises " or a list of exceptions that
// ends in a comma. It has no closing line feed, and its users add the blank line before their last
// paragraph.
#define QUORVEL_DOC_ANALYSIS_RAISES                                               \
  "GitError for a git failure (no repository, an unknown revision, a git\n"      \
  "command that timed out or was cancelled), RuntimeError with the top-level\n"  \
  "message for any other failure, TypeError or OverflowError for an argument\n"  \
  "of the wrong type or range (the exception's note names the argument)."
// One graph can serve several calls in a row, since the functions that take it leave it as it was.
#define QUORVEL_DOC_PG "pg: a PyProjectGraph made by build_project_graph, only read.\n"
// "File" is refused although "file" is accepted. The text has no final line feed, so what follows
// must start with one.
#define QUORVEL_DOC_LEVEL_RAISES                                                  \
  "Raises ValueError \"unknown quotient level: <level>\" for a level other than\n" \
  "\"fragment\", \"file\" or \"directory\" (exact letter case), TypeError for an\n" \
  "argument of the wrong type."
// None and an empty list are opposites here: None applies no filter, while [] admits no category
// and leaves nothing to count. Code that passes the value on must not fold one into the other.
#define QUORVEL_DOC_EDGE_TYPES                                                     \
  "edge_types: the edge categories to count (\"semantic\", \"structural\",\n"     \
  "    \"sibling\", \"config\", \"config_generic\", \"document\", \"similarity\",\n" \
  "    \"history\", \"test_edge\", \"generic\"); None counts every edge, an empty\n" \
  "    list none.\n"
// Other Python threads wait while such a call runs, which matters to a host that has a large
// graph. It closes the docstrings that use it and so carries no line feed.
#define QUORVEL_DOC_GRAPH_LOCK "Runs with the interpreter lock held; the graph is not changed."

// The signature is split over two literals that join into one line. CPython finds its end by the
// ")", the line with "--" and the blank line after it, and takes the rest as the visible
// docstring, so that sequence must stay exact. A default written as "..." is valid Python and
// shows up as Ellipsis in inspect.signature; the real value comes from the parameter table, and
// the argument texts name the constant that holds it.
inline constexpr char kBuildDiffContextDoc[] =
    "build_diff_context(root_dir, diff_range, budget_tokens=None, alpha=..., tau=None, no_content=False, "
    "full=False, scoring_mode=..., timeout=..., paths=...)\n--\n\n"
    "The review context of a change: the changed fragments and the code a\n"
    "reviewer needs to understand them, ranked and selected under a token\n"
    "budget, as the context dictionary.\n\n"  //
    QUORVEL_DOC_ROOT_DIR QUORVEL_DOC_DIFF_RANGE QUORVEL_DOC_BUDGET_TOKENS QUORVEL_DOC_ALPHA QUORVEL_DOC_TAU
    "no_content: render the fragments without their source text.\n"
    "full: skip discovery, scoring, selection and the budget, and return every\n"
    "    fragment of every changed file (budget_tokens, alpha and tau unused).\n"  //
    QUORVEL_DOC_SCORING_MODE QUORVEL_DOC_TIMEOUT QUORVEL_DOC_PATHS
    "\n"
    "Returns a dict: \"schema\" (\"quorvel.context.v1\"), \"name\", \"type\", the\n"
    "change inventory (\"changed_files\", \"changes\", \"deleted_files\",\n"
    "\"renamed_files\", ..., each only when not empty), \"fragment_count\",\n"
    "\"fragments\", \"provenance\", \"coverage\" and \"redactions\" when the run\n"
    "has them, and \"latency\" (stage durations in milliseconds).\n\n"  //
    QUORVEL_DOC_ANALYSIS_LIMITS
    "\n"
    "Raises ValueError for an unknown scoring_mode, RuntimeError for an alpha\n"
    "outside (0, 1) or a tau that is negative or not finite (\"tau must be a\n"
    "finite value >= 0, got <tau>\"),\n" QUORVEL_DOC_ANALYSIS_RAISES
    "\n\nRuns without the interpreter lock.";

// There is no no_content or full here: the result carries no source bodies to leave out, and it
// needs the ranking that full would skip. The result is JSON text, so a caller has to parse it,
// whereas build_diff_context hands back a dict. The tau rule is repeated because this function
// runs the same selection.
inline constexpr char kBuildLocateDoc[] =
    "build_locate(root_dir, diff_range, budget_tokens=None, alpha=..., tau=None, scoring_mode=..., timeout=..., "
    "paths=...)\n--\n\n"
    "The host's locate mode: the same pipeline and selection as the context\n"
    "mode, rendered as the compact `quorvel.locate.v1` JSON string (ranked\n"
    "items and provenance reasons, no source bodies).\n\n"  //
    QUORVEL_DOC_ROOT_DIR QUORVEL_DOC_DIFF_RANGE QUORVEL_DOC_BUDGET_TOKENS QUORVEL_DOC_ALPHA QUORVEL_DOC_TAU
        QUORVEL_DOC_SCORING_MODE QUORVEL_DOC_TIMEOUT QUORVEL_DOC_PATHS
    "\n"
    "Returns the document as a str: \"schema\", \"name\", the change inventory,\n"
    "\"budget_tokens\", \"summary\", \"item_count\", \"items\" (path, lines, kind,\n"
    "score, tokens and the \"reasons\" each item was chosen for), and\n"
    "\"coverage\" when the run met a limit or left files out.\n\n"  //
    QUORVEL_DOC_ANALYSIS_LIMITS
    "\n"
    "Raises ValueError for an unknown scoring_mode, RuntimeError for an alpha\n"
    "outside (0, 1) or a tau that is negative or not finite,\n" QUORVEL_DOC_ANALYSIS_RAISES
    "\n\nRuns without the interpreter lock.";

// Has neither tau nor budget_tokens, so its RuntimeError sentence speaks of alpha alone. Its own
// budget trims the report and is not derived from the change: None means 2000, -1 turns trimming
// off, and 0 is still a budget because it is not negative. diff_range stays a required argument
// even when symbol makes it irrelevant, so a caller must pass some string. The review marker
// depends on both symbol and paths being absent, because a narrowed run has not looked at the
// whole range.
inline constexpr char kBuildImpactDoc[] =
    "build_impact(root_dir, diff_range, alpha=..., scoring_mode=..., timeout=..., paths=..., markdown=False, "
    "symbol=None, budget=None)\n--\n\n"
    "The host's impact mode: the callers of the changed definitions outside\n"
    "the diff, their tests and the range's cross-commit overlap, returned as\n"
    "the `quorvel.impact.v1` JSON document or as the markdown that the hook\n"
    "injects, one renderer for every surface.\n\n"  //
    QUORVEL_DOC_ROOT_DIR QUORVEL_DOC_DIFF_RANGE QUORVEL_DOC_ALPHA QUORVEL_DOC_SCORING_MODE QUORVEL_DOC_TIMEOUT
        QUORVEL_DOC_PATHS
    "markdown: return the markdown report instead of the JSON document.\n"
    "symbol: analyse one named definition instead of the range (NAME,\n"
    "    PATH:NAME, Owner.NAME or Owner::NAME), as though it had just been\n"
    "    added; diff_range then plays no part.\n"
    "budget: the token budget the report is trimmed to; None means 2000, a\n"
    "    negative value no trimming.\n"
    "\n"
    "Returns a str: the markdown report, or the JSON document (\"schema\",\n"
    "\"name\", \"changed_files\", \"changed\" with each definition's callers and\n"
    "their tests, \"empty\", \"limits\", \"tests_known\", ...).\n\n"
    "A range analysed without symbol and paths also leaves a review marker\n"
    "for the agent hook in the per-user cache (QUORVEL_NO_MARKER turns it\n"
    "off); a marker that cannot be written is skipped silently.\n\n"  //
    QUORVEL_DOC_ANALYSIS_LIMITS
    "\n"
    "Raises ValueError for an unknown scoring_mode or a malformed symbol,\n"
    "LookupError for a symbol that names no definition, RuntimeError for an\n"
    "alpha outside (0, 1),\n" QUORVEL_DOC_ANALYSIS_RAISES
    "\n\nRuns without the interpreter lock.";

// None is a regular outcome that tells the caller to print nothing, and it also stands for an
// internal failure, so a caller cannot tell the two apart by the result. The event name is matched
// exactly, and a misspelt one raises ValueError, because that is a mistake in the installation
// rather than a failure of the run. gate is off by default, so denying a commit has to be asked
// for.
inline constexpr char kHookRespondDoc[] =
    "hook_respond(event, stdin_json, gate=False)\n--\n\n"
    "Answers the host's hook command for installations that reach the engine\n"
    "as a Python package: the JSON answer, or `None` for silence. A panic is\n"
    "silence too, since a failure must never block the coding agent's tool\n"
    "call.\n\n"
    "event: \"pretooluse\" or \"posttooluse\", exactly.\n"
    "stdin_json: the hook event's JSON payload, as the agent sent it.\n"
    "gate: the impact gate: a complete review denies an unreviewed commit\n"
    "    before it runs, and a commit that stages for itself is denied.\n"
    "\n"
    "Returns the answer's JSON text (a str) or None. The event runs under a\n"
    "30-second budget and appends one line to hook.log in the per-user cache\n"
    "directory.\n\n"
    "Raises ValueError \"unknown hook event \\\"<event>\\\": pretooluse or\n"
    "posttooluse\" and TypeError for an argument of the wrong type; nothing\n"
    "else. Runs without the interpreter lock.";

// Leaves out budget_tokens, tau and no_content, since those belong to select_with_params and may
// differ between calls on one state. The thread that calls this is the one that must make the
// later selections. A state from a run that met a limit is still returned, so its coverage, not an
// exception, tells that the analysis was cut short.
inline constexpr char kComputeScoredStateDoc[] =
    "compute_scored_state(root_dir, diff_range, alpha=..., scoring_mode=..., timeout=...)\n--\n\n"
    "The analysis of build_diff_context up to and including scoring, kept as\n"
    "an opaque PyScoredState, so that select_with_params can select and\n"
    "render it under other budgets and thresholds without repeating the\n"
    "discovery, parsing, graph building and ranking.\n\n"  //
    QUORVEL_DOC_ROOT_DIR QUORVEL_DOC_DIFF_RANGE QUORVEL_DOC_ALPHA QUORVEL_DOC_SCORING_MODE QUORVEL_DOC_TIMEOUT
    "\n"
    "Returns a new PyScoredState, bound to the calling thread.\n\n"  //
    QUORVEL_DOC_ANALYSIS_LIMITS
    "\n"
    "Raises ValueError for an unknown scoring_mode (before any git command),\n"
    "RuntimeError for an alpha outside (0, 1),\n" QUORVEL_DOC_ANALYSIS_RAISES
    "\n\nRuns without the interpreter lock.";

// The thread rule is enforced by comparing the state's owner with the calling thread before any of
// the other arguments are used, and a mismatch raises the panic exception rather than TypeError. A
// failed selection does not use up the state, so the caller may try again with another budget. A
// budget of None is derived from the change held in the state, just as in build_diff_context.
inline constexpr char kSelectWithParamsDoc[] =
    "select_with_params(state, budget_tokens=None, tau=None, no_content=False)\n--\n\n"
    "Selects and renders a scored state under a token budget and a tau, as\n"
    "often as the host likes; the state is only read, so equal arguments\n"
    "give equal results.\n\n"
    "state: a PyScoredState from compute_scored_state, used on the thread\n"
    "    that made it.\n"  //
    QUORVEL_DOC_BUDGET_TOKENS
    "tau: the selection threshold, passed on unchecked; None means 0.05, or\n"
    "    0.12 in the bm25 scoring mode.\n"
    "no_content: render the fragments without their source text.\n"
    "\n"
    "Returns the context dictionary of build_diff_context (\"schema\"\n"
    "\"quorvel.context.v1\"); its \"latency\" is empty when the state carries\n"
    "no stage timings.\n\n"
    "Raises TypeError for a state that is not a PyScoredState, the host's\n"
    "panic exception for a state used on another thread, GitError or\n"
    "RuntimeError when the selection fails (the state stays usable), and\n"
    "TypeError or OverflowError for another argument of the wrong type or\n"
    "range. Runs without the interpreter lock.";

// The count and the kinds answer different questions: two credentials of one kind give a count of
// 2 and a single entry in kinds. The count is to be added to the document's own, because a secret
// on a removed line appears in the patch alone. timeout is worded here instead of taken from the
// shared macro, since it limits each git command: three commands under a timeout of 10 may take up
// to 30 seconds together. It also outlives the call, so later git calls on the same thread that
// set no timeout inherit it.
inline constexpr char kGetRawDiffTextDoc[] =
    "get_raw_diff_text(root_dir, diff_range, timeout=..., paths=...)\n--\n\n"
    "The disclosable patch, and what the sanitizer replaced in it: a secret on\n"
    "a removed line exists nowhere else in the artifact, so the caller merges\n"
    "this count into the document's own `redactions`.\n\n"  //
    QUORVEL_DOC_ROOT_DIR QUORVEL_DOC_DIFF_RANGE
    "timeout: seconds (DEFAULT_TIMEOUT): the limit of each git command.\n"  //
    QUORVEL_DOC_PATHS
    "\n"
    "Returns a tuple (text, count, kinds): git's unified diff of the range\n"
    "without the sections of secret paths, lock files, ignored paths and\n"
    "paths outside the root, with every credential shape replaced by\n"
    "\"[REDACTED:<kind>]\"; the number of replacements; the kinds replaced,\n"
    "each once.\n\n"
    "Raises " QUORVEL_DOC_ANALYSIS_RAISES
    "\n\nRuns without the interpreter lock; timeout stays the calling thread's\n"
    "git timeout after the call.";

// For "24h" the answer is the last commit from before the window, so that comparing with it shows
// the commits of those 24 hours. If the history is younger than the window no such commit exists,
// and the empty tree stands in, which makes everything count as added. There is no timeout
// argument: the call opens its git scope without one and so runs under the limit the thread
// already has, for example one left by get_raw_diff_text.
inline constexpr char kResolveDiffRangeDoc[] =
    "resolve_diff_range(root_dir, diff_range)\n--\n\n"
    "The commit a duration spec (`24h`, `8d`, `1h30m`) resolves to, or the range\n"
    "verbatim when it is an ordinary revision.\n\n"
    "root_dir: a directory inside the repository's work tree.\n"
    "diff_range: the range as the host was given it; \"\" is returned as is.\n"
    "\n"
    "Returns a str: for a window the newest commit older than it (git's\n"
    "empty-tree id when there is none), otherwise diff_range itself.\n\n"
    "Raises GitError when the directory is in no work tree, the range is one\n"
    "that git would refuse, or git fails, times out or is cancelled.\n"
    "Runs without the interpreter lock, under the calling thread's git\n"
    "timeout.\n\n"
    "Exported so that the Python CLI speaks of the window the pipeline\n"
    "actually diffed, instead of restating the duration grammar on its own.";

// The full file name is tried before the extension, so a file known by its name needs no
// extension. An unknown path is an ordinary None, not an exception, and callers have to handle it.
// As nothing is read, the answer also holds for deleted files and for paths that exist just in a
// diff.
inline constexpr char kGetLanguageForFileDoc[] =
    "get_language_for_file(path)\n--\n\n"
    "The language of a file, told by its file name and then its extension\n"
    "alone; the file is never read and need not exist.\n\n"
    "path: a file path, relative or absolute.\n\n"
    "Returns the language's name (\"python\", \"typescript\", ...) or None\n"
    "when the path names no known language. Raises TypeError for a path that\n"
    "is not a str.";

// Rounding up keeps the estimate on the high side: with a factor of 1.15, 10 tokens would count as
// 11.5 and be reported as 12. Counts from a plain o200k_base tokenizer match these when the factor
// is 1. RuntimeError concerns the loading of the tables, not the text.
inline constexpr char kCountTokensDoc[] =
    "count_tokens(text)\n--\n\n"
    "The token count the engine's budgets use: o200k_base byte-pair tokens,\n"
    "scaled by the token safety factor (rounded up) when it is not 1.\n\n"
    "text: the text to count.\n\n"
    "Returns an int (0 for the empty text). Raises RuntimeError \"failed to\n"
    "load o200k_base BPE tables: ...\" when the tokenizer cannot load, and\n"
    "TypeError for a text that is not a str. Runs without the interpreter\n"
    "lock.";

// False means just that the name is not a secret one; the engine may still withhold the file for
// lying under ".git" or being ignored, which withheld_paths answers. The test needs no repository
// and no file on disk, so it also works for a path that does not exist yet.
inline constexpr char kIsSecretPathDoc[] =
    "is_secret_path(path)\n--\n\n"
    "The engine's secret-path policy, exposed for the host's tree mode and its\n"
    "MCP tools.\n\n"
    "path: a file path, relative or absolute, tested as given; the file is\n"
    "    never read.\n\n"
    "Returns True when the engine withholds the file as secret by its name\n"
    "alone: private keys and key stores (id_rsa, *.pem, *.key, ...) and\n"
    "credential files (.netrc, .npmrc, credentials, ...). Raises TypeError for\n"
    "a path that is not a str.";

// The body is the one the tests pin; it names the argument, the result and
// the replacements already.
inline constexpr char kSanitizeTextDoc[] =
    "sanitize_text(text)\n--\n\n"
    "The artifact sanitizer for the surfaces Python reads itself (tree mode,\n"
    "the MCP fetch and glob tools): the clean text, how many credential\n"
    "shapes were replaced, and which.";

// The list holds the withheld paths alone, so it can be shorter than the input and its positions
// do not line up with rel_paths; callers compare by value. Duplicates survive: [".git/config",
// ".git/config"] gives both entries back. It covers more than is_secret_path, which judges by name
// and runs no git.
inline constexpr char kWithheldPathsDoc[] =
    "withheld_paths(root_dir, rel_paths)\n--\n\n"
    "Which of `rel_paths` the engine withholds (secret by name, or ignored as\n"
    "git resolves it), so that the MCP fetch refuses exactly what selection\n"
    "refuses. Runs without the interpreter lock because it spawns\n"
    "`git check-ignore`.\n\n"
    "root_dir: the repository's root directory.\n"
    "rel_paths: paths relative to root_dir (a list or tuple of str).\n\n"
    "Returns the withheld paths as a list of str, in the order of rel_paths\n"
    "(a path given twice is listed twice): secret paths, paths with a \".git\"\n"
    "component, and paths that git's ignore rules or .quorvel/ignore exclude\n"
    "(all of them when the ignore check cannot answer). Raises TypeError for\n"
    "an argument of the wrong type; nothing else.";

// The similarity and history edges stop above 2000 fragments: a project of exactly 2000 still gets
// them, one of 2001 does not, so one more file can change the graph's edge categories noticeably.
// A cancelled build raises nothing and returns a partial graph, so a caller that cancels must
// remember that it did before trusting the counts.
inline constexpr char kBuildProjectGraphDoc[] =
    "build_project_graph(root_dir)\n--\n\n"
    "The fragment graph of a whole project, not of a change: every admitted\n"
    "file is fragmented and every enabled edge builder runs, without any\n"
    "resource limit; a project of more than 2000 fragments gets no similarity\n"
    "or history edges.\n\n"
    "root_dir: the project's directory; it is made absolute and its links\n"
    "    resolved.\n\n"
    "Returns a new PyProjectGraph, which the graph functions read and never\n"
    "change. A cancellation through CancelToken.scope ends the stages early\n"
    "and returns the graph built so far.\n\n"
    "Raises RuntimeError \"failed to canonicalize root_dir '<root_dir>'\" when\n"
    "the directory cannot be resolved, TypeError for a root_dir that is not a\n"
    "str. Runs without the interpreter lock.";

// The score is relative to the strongest file of the same call: if the largest n is 8, that file
// scores 0.5 and one with n = 3 scores 3 / 8 * 0.5 = 0.1875. Scores from different projects or
// different edge_types are therefore not comparable, while out_degree is a plain count. Several
// edges to one other file count once, and edges within a file do not count.
inline constexpr char kHotspotsDoc[] =
    "hotspots(pg, top=10, edge_types=None)\n--\n\n"
    "The files of a project graph ranked by how many other files their\n"
    "fragments link to.\n\n"  //
    QUORVEL_DOC_PG
    "top: the most records returned.\n"  //
    QUORVEL_DOC_EDGE_TYPES
    "\n"
    "Returns a list of (path, score, {\"out_degree\": n}) tuples, best first,\n"
    "equal scores by path: path relative to the root, n the number of other\n"
    "files linked to, score n divided by the largest n, times 0.5, rounded to\n"
    "four places. Empty when no counted edge joins two files.\n\n"
    "Raises ValueError \"unknown edge category: <name>\", TypeError or\n"
    "OverflowError for an argument of the wrong type or range.\n"  //
    QUORVEL_DOC_GRAPH_LOCK;

// The level is judged before the edge categories, so a call with both wrong reports the level.
// Instability runs from 0, where others depend on the module and it depends on none, to 1: fan_in
// 1 and fan_out 3 give 3 / 4 = 0.75. fan_in and fan_out count modules, whereas cohesion and
// coupling weigh edges, so many edges to one module raise coupling but not fan_out.
inline constexpr char kCouplingMetricsDoc[] =
    "coupling_metrics(pg, level=\"directory\", edge_types=None)\n--\n\n"
    "How strongly each module of a project graph holds together and how\n"
    "strongly it is tied to the others.\n\n"  //
    QUORVEL_DOC_PG
    "level: what a module is: \"directory\", \"file\" or \"fragment\".\n"  //
    QUORVEL_DOC_EDGE_TYPES
    "\n"
    "Returns a list of PyModuleMetrics, one per module in byte order of its\n"
    "name: cohesion and coupling (the shares of its edge weight inside it and\n"
    "across its border), fan_in and fan_out (the other modules with edges in\n"
    "and out), instability (fan_out / (fan_in + fan_out)).\n\n"  //
    QUORVEL_DOC_LEVEL_RAISES
    "\nAn unknown edge category raises ValueError \"unknown edge category:\n"
    "<name>\" once the level is known good.\n"  //
    QUORVEL_DOC_GRAPH_LOCK;

// Pairs are ordered, so links in both directions between two groups make two edges. The level
// defaults to "directory" here and to "fragment" in the export functions, so a caller that wants
// the two to agree must name it. The result is a separate object that can outlive pg.
inline constexpr char kQuotientGraphDoc[] =
    "quotient_graph(pg, level=\"directory\")\n--\n\n"
    "A project graph grouped by directory, file or fragment: one node per\n"
    "group, one edge per ordered pair of groups joined by fragment edges.\n\n"  //
    QUORVEL_DOC_PG
    "level: \"directory\", \"file\" or \"fragment\".\n\n"
    "Returns a new PyQuotientGraph, for to_mermaid.\n\n"  //
    QUORVEL_DOC_LEVEL_RAISES "\n" QUORVEL_DOC_GRAPH_LOCK;

// top_n limits the boxes, and the arrows follow from them: an edge to a group that was not drawn
// disappears with it. A diagram of a large graph is therefore a selection, and the totals should
// be taken from graph_summary.
inline constexpr char kToMermaidDoc[] =
    "to_mermaid(qg, top_n=50)\n--\n\n"
    "A quotient graph as the text of a mermaid flowchart (\"graph LR\"): the\n"
    "most strongly connected groups as boxes, the edges among them as arrows\n"
    "labelled with their main category and weight.\n\n"
    "qg: a PyQuotientGraph made by quotient_graph, only read.\n"
    "top_n: the most groups drawn.\n\n"
    "Returns a str ending with a line feed. Raises TypeError or OverflowError\n"
    "for an argument of the wrong type or range. Runs with the interpreter\n"
    "lock held.";

// At the "file" and "directory" levels the nodes are groups, so node_count and edge_count change
// with the level for one and the same graph. The text ends with a line feed and can be written to
// a file as it is.
inline constexpr char kGraphToJsonStringDoc[] =
    "graph_to_json_string(pg, level=\"fragment\")\n--\n\n"
    "A project graph as the graph JSON document.\n\n"  //
    QUORVEL_DOC_PG
    "level: the nodes: \"fragment\", \"file\" or \"directory\".\n\n"
    "Returns a str of indented JSON ending with a line feed: \"name\", \"type\"\n"
    "(\"project_graph\"), \"node_count\", \"edge_count\", \"nodes\" (id, label,\n"
    "path, lines, kind, symbol, token_count) and \"edges\" (source,\n"
    "source_symbol, target, target_symbol, weight, category).\n\n"  //
    QUORVEL_DOC_LEVEL_RAISES "\n" QUORVEL_DOC_GRAPH_LOCK;

// Takes the same arguments and defaults as graph_to_json_string, whose parameter list it shares,
// so a change to one signature has to be made in both.
inline constexpr char kGraphToGraphmlStringDoc[] =
    "graph_to_graphml_string(pg, level=\"fragment\")\n--\n\n"
    "A project graph as a GraphML document.\n\n"  //
    QUORVEL_DOC_PG
    "level: the nodes: \"fragment\", \"file\" or \"directory\".\n\n"
    "Returns the GraphML text as a str.\n\n"  //
    QUORVEL_DOC_LEVEL_RAISES "\n" QUORVEL_DOC_GRAPH_LOCK;

// Density treats edges as directed: 4 nodes have 4 * 3 = 12 possible edges, so 6 edges give 0.5.
// Grouping drops the edges inside a group, so edge_count at the "file" level can be well below
// that at "fragment". top_n shortens top_in_degree and leaves the other numbers alone.
inline constexpr char kGraphSummaryDoc[] =
    "graph_summary(pg, top_n=10, level=\"fragment\")\n--\n\n"
    "A project graph in a few numbers.\n\n"  //
    QUORVEL_DOC_PG
    "top_n: the most entries of \"top_in_degree\".\n"
    "level: the nodes counted: \"fragment\", \"file\" or \"directory\".\n\n"
    "Returns a dict: \"node_count\", \"edge_count\", \"file_count\", \"density\"\n"
    "(edges / (nodes * (nodes - 1))), \"edge_type_counts\" (edges per\n"
    "category) and \"top_in_degree\" (a list of {\"label\", \"in_degree\"}, most\n"
    "targeted first). Edges inside one group count only at the fragment\n"
    "level.\n\n"  //
    QUORVEL_DOC_LEVEL_RAISES "\n" QUORVEL_DOC_GRAPH_LOCK;

#undef QUORVEL_DOC_ROOT_DIR
#undef QUORVEL_DOC_DIFF_RANGE
#undef QUORVEL_DOC_BUDGET_TOKENS
#undef QUORVEL_DOC_ALPHA
#undef QUORVEL_DOC_TAU
#undef QUORVEL_DOC_SCORING_MODE
#undef QUORVEL_DOC_TIMEOUT
#undef QUORVEL_DOC_PATHS
#undef QUORVEL_DOC_ANALYSIS_LIMITS
#undef QUORVEL_DOC_ANALYSIS_RAISES
#undef QUORVEL_DOC_PG
#undef QUORVEL_DOC_LEVEL_RAISES
#undef QUORVEL_DOC_EDGE_TYPES
#undef QUORVEL_DOC_GRAPH_LOCK

}  // namespace quorvel::py
