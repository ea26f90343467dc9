#pragma once
// GLOSSARY: the project's own words, as the code uses them. No declarations.
//
// fragment        The unit that is ranked, linked and selected: a function,
//                 class, section or chunk of one file, identified by path,
//                 start and end line (types/fragment.h).
// road            One way through the engine from a request to its result:
//                 the range road (the change of a diff range), the symbol
//                 road (one named definition, treated as just added), the
//                 full road of the context (every fragment of every changed
//                 file, nothing ranked), the locate road.
// core set        The fragments that the change's hunks touch, with the
//                 classes that enclose them (core/core_set.h); a core
//                 fragment is one of them.
// changed-line mass  Per core fragment, the changed lines of the hunks that
//                 overlap it; it weighs the seeds.
// seed            Where the graph scorers start: every core fragment, and the
//                 representative fragment of each file holding one
//                 (scoring/graph_frame.h).
// candidate       A file or fragment that may enter the result: candidate
//                 files come from discovery, candidate fragments from the
//                 scorer's filter.
// admission       Candidate-file admission: whether a listed file may be
//                 fragmented at all (candidate_files/). File admission: the
//                 files within two hops of the seeds over strong edges (and a
//                 wider second set over weighted edges); the selection opens
//                 no other file, and a run with one is "gated"
//                 (graph/filters.h).
// ensemble        The discovery strategy that runs its members (structural,
//                 test_pairing, lexical_bm25, reverse_reference) in parallel
//                 and keeps each path's first finder (discovery/strategy.h).
// member          One strategy of the ensemble.
// ego, ppr, bm25, rrf, pit  The scoring modes: graph neighbourhood of the
//                 seeds, personalized PageRank, lexical BM25, reciprocal-rank
//                 fusion of ego and BM25, and pit: the blend of the
//                 percentile-transformed ego and BM25 scores with an
//                 agreement bonus, reshaped onto the ego scores.
// need            A name a reader of the change will want to look up, with a
//                 role ("definition", "impact", "invariant", "background",
//                 "test", ...) and a weight (utility/needs/needs.h).
// tier            The selection's order of changed files: 0 code, 1 tests,
//                 2 configuration and prose, 3 mechanical or layout changes,
//                 4 generated files.
// representative  Of a file: its fragment with the most tokens, which edge
//                 builders link for the whole file (edges/representatives.h). Of a
//                 fragment in the selection: what stands for it, its excerpt
//                 when that covers at most half of it, else the fragment.
// signature fragment  The head of a long definition (decorators, up to the
//                 end of its parameters), made beside it for cheap selection.
// excerpt         A fragment of kind Excerpt standing in for a large changed
//                 fragment: its changed lines with a few lines of context,
//                 or its leading lines within a token limit.
// elision         The last line of a shortened excerpt, "… [N more lines of
//                 this change]", saying what was left out.
// substitute      An excerpt or signature that the selection takes in place
//                 of a core fragment, upgraded back to the fragment when the
//                 budget allows (interval/substitutes.h).
// limit reason    Why a run did less than asked (deadline, cancelled, a byte,
//                 file, fragment or edge limit, ...); never an error
//                 (resource/run_state.h). Capped: a reason that does not
//                 lower the coverage status (an edge cap, a need cap, a
//                 truncated diffusion, a file reason with no file reported).
// limited file    A file recorded with the limit reason it met (too large,
//                 not UTF-8, too many fragments, not readable).
// coverage        What a result says about its limits: status "complete",
//                 "partial" or "degraded", the limit reasons, the capped
//                 ones, and up to 20 limited files.
// withheld        Never disclosed: secret paths, anything under ".git", and
//                 paths the ignore rules exclude (git/withheld.h).
// review marker   What build_impact leaves in the per-user cache so that the
//                 agent hook knows a pending change was reviewed.
// quoted path     A path written into text a person or an agent reads (hook
//                 answers, impact markdown, notes, comment lines), quoted as
//                 git quotes it with core.quotePath on, so that no name adds
//                 a line of its own (util/quoted_path.h).
// hook budget     The 20 seconds from a hook call's start within which it
//                 answers: its run, its git children and its wait for a
//                 review end then, and a review is given what is left less a
//                 second for the answer (hook/records.h).
// stop            A run's end before its work is done: cancelled by the
//                 host's token, past its deadline, or a test countdown run
//                 out. Every stop helper answers one question, `should_stop`
//                 (true: stop now, and for good once it said so):
//                 RunState::should_stop (a stage's own ask, resource/
//                 run_state.h); run_stop_requested (the same, asked inside
//                 a loop without taking from a test countdown);
//                 run_should_stop_at (the thread's current run, at a due
//                 step); StrideStop (parallel loops, resource/stride_stop.h);
//                 StopPoll (a caller's question, util/stop_poll.h);
//                 RelatedFilesStop (a related-files search, edges/
//                 related_stop.h); FragmentPoller::should_stop_at (a
//                 builder's loop over fragments, reporting its edges);
//                 ImpactIndex::should_stop and should_stop_at;
//                 selection_should_stop_at (a selection's passes).
//                 `stopped()` says whether an answer already said stop,
//                 asking nothing. `should_stop_now` asks at once.
//                 In new code: the stop object of the layer at hand
//                 (RelatedFilesStop in edges, StrideStop in parallel loops,
//                 StopPoll for a question given from outside), else
//                 run_stop_requested at a due step.
// stop period     How many steps a loop makes between two asks of its run:
//                 always a row of kStopPeriods (util/stop_poll.h), by what
//                 a step costs; never a literal. Add a row rather than a
//                 number of your own.
// step_due        step_due(step, period): whether a loop asks its stop at
//                 this step; the one way to count to a period, also for a
//                 loop whose steps are not numbered (keep a step count from
//                 0, so the first step asks); a period of 0 asks at every
//                 step (util/stop_poll.h).
// stoppable sort  The one way to sort under a stop: sort_unless_stopped,
//                 stable_sort_unless_stopped and parallel_sort_unless_stopped
//                 (util/stoppable_sort.h) sort in pieces and ask between
//                 them; a stopped sort keeps every item, in no order. A
//                 comparator never answers from the stop.
// changed-paths set  The changed files' keys in an arena set, made by
//                 keep_paths_unless_stopped (types/arena_texts.h): false when
//                 the stop cut the set short, and the caller then stops too;
//                 a cut set is never taken as whole.
// arena           Memory that is freed at once, not block by block, so that
//                 a table of a million texts goes in a few frees. The
//                 toolkit is types/arena_texts.h: `Arena` (never a raw
//                 monotonic_buffer_resource), arena_table, keep_text,
//                 keep_in, ArenaTextSet, ArenaPathMap. What lives in an
//                 arena owns nothing outside it: the concept ArenaItem
//                 checks it when a table is placed. types/fragment_arena.h
//                 is only for the fragments' shared texts.
