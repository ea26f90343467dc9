/* Included first in every grammar source: the grammars' scanners allocate
 * with malloc, calloc, realloc and free, directly or through their copy of
 * tree_sitter/alloc.h. Routing them to tree-sitter's allocator makes their
 * memory count in the parse's budget, be reclaimed with the parse, and a
 * failed allocation throw instead of handing the scanner a null pointer. The
 * C library headers come first so that their own declarations keep the
 * standard names. */
#ifndef QUORVEL_GRAMMAR_ALLOC_H_
#define QUORVEL_GRAMMAR_ALLOC_H_

#include <assert.h>
#include <ctype.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

extern void *(*ts_current_malloc)(size_t size);
extern void *(*ts_current_calloc)(size_t count, size_t size);
extern void *(*ts_current_realloc)(void *ptr, size_t size);
extern void (*ts_current_free)(void *ptr);

#define malloc ts_current_malloc
#define calloc ts_current_calloc
#define realloc ts_current_realloc
#define free ts_current_free

/* A scanner that gives up calls abort() (Kotlin's past 1,023 nested
 * strings): the engine's replacement throws out of the parse as the
 * allocator does, so the parse ends and the process goes on
 * (src/parsers/scan_guard.h). */
extern void quorvel_grammar_abort(void) __attribute__((__noreturn__));
#define abort quorvel_grammar_abort

#endif
