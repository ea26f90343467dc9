#pragma once
/* The node type tables of the compiled grammars, generated at build time from
 * each grammar's node-types.json (cmake/node_type_tables.py). Plain C: the
 * generated data is compiled with the grammars. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct QuorvelNodeTypeTable {
  const char* grammar;      /* grammar key; null in the closing entry */
  uint32_t type_count;      /* node type names */
  const char* names;        /* type_count NUL-terminated names, one after another */
  /* Per type in name order: the number of types its children may have, then
   * their indices (a supertype's children are its subtypes). */
  const uint16_t* children;
  uint32_t floating_count;  /* types that may occur below any node: extras and */
  const uint16_t* floating; /* types that no entry lists, the root excepted */
  uint32_t unknown_count;   /* types listed as children without an entry of */
  const uint16_t* unknown;  /* their own: their children are unknown */
};

/* One table per grammar that ships node-types.json, closed by an entry whose
 * grammar is null. */
extern const struct QuorvelNodeTypeTable quorvel_node_type_tables[];
extern const unsigned quorvel_node_type_table_count;

#ifdef __cplusplus
}
#endif
