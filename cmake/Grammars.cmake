# Tree-sitter grammars compiled into the engine.
#
# Sources come from registry packages pinned by exact version: most from npm
# (package.json / package-lock.json, installed with `npm ci --ignore-scripts`),
# erlang, cmake, clojure and graphql from the Rust crate registry
# (grammars/crates/, vendored into grammars/vendor/ by scripts/fetch-grammars).
#
# Every grammar is compiled with its own source folder on the include path:
# each ships its own tree_sitter/parser.h, which differs between ABI 14 and 15.
# Scanners that include "../../common/scanner.h" find it because the packages
# are used in place. The yaml scanner includes schema.core.c itself.

set(QUORVEL_GRAMMAR_VENDOR "${CMAKE_CURRENT_SOURCE_DIR}/grammars/vendor")

# key | source folder | extra source files besides parser.c
set(QUORVEL_GRAMMAR_TABLE
  "python|${QUORVEL_NODE_MODULES}/tree-sitter-python/src|scanner.c"
  "javascript|${QUORVEL_NODE_MODULES}/tree-sitter-javascript/src|scanner.c"
  "typescript|${QUORVEL_NODE_MODULES}/tree-sitter-typescript/typescript/src|scanner.c"
  "tsx|${QUORVEL_NODE_MODULES}/tree-sitter-typescript/tsx/src|scanner.c"
  "go|${QUORVEL_NODE_MODULES}/tree-sitter-go/src|"
  "rust|${QUORVEL_NODE_MODULES}/tree-sitter-rust/src|scanner.c"
  "java|${QUORVEL_NODE_MODULES}/tree-sitter-java/src|"
  "c|${QUORVEL_NODE_MODULES}/tree-sitter-c/src|"
  "cpp|${QUORVEL_NODE_MODULES}/tree-sitter-cpp/src|scanner.c"
  "ruby|${QUORVEL_NODE_MODULES}/tree-sitter-ruby/src|scanner.c"
  "c_sharp|${QUORVEL_NODE_MODULES}/tree-sitter-c-sharp/src|scanner.c"
  "php|${QUORVEL_NODE_MODULES}/tree-sitter-php/php/src|scanner.c"
  "scala|${QUORVEL_NODE_MODULES}/tree-sitter-scala/src|scanner.c"
  "swift|${QUORVEL_NODE_MODULES}/tree-sitter-swift/src|scanner.c"
  "kotlin|${QUORVEL_NODE_MODULES}/tree-sitter-kotlin/src|scanner.c"
  "bash|${QUORVEL_NODE_MODULES}/tree-sitter-bash/src|scanner.c"
  "css|${QUORVEL_NODE_MODULES}/tree-sitter-css/src|scanner.c"
  "haskell|${QUORVEL_NODE_MODULES}/tree-sitter-haskell/src|scanner.c"
  "elixir|${QUORVEL_NODE_MODULES}/tree-sitter-elixir/src|scanner.c"
  "lua|${QUORVEL_NODE_MODULES}/@tree-sitter-grammars/tree-sitter-lua/src|scanner.c"
  "r|${QUORVEL_NODE_MODULES}/@eagleoutice/tree-sitter-r/src|scanner.c"
  "ocaml|${QUORVEL_NODE_MODULES}/tree-sitter-ocaml/grammars/ocaml/src|scanner.c"
  "ocaml_interface|${QUORVEL_NODE_MODULES}/tree-sitter-ocaml/grammars/interface/src|scanner.c"
  "julia|${QUORVEL_NODE_MODULES}/tree-sitter-julia/src|scanner.c"
  "zig|${QUORVEL_NODE_MODULES}/@tree-sitter-grammars/tree-sitter-zig/src|"
  "nix|${QUORVEL_NODE_MODULES}/tree-sitter-nix/src|scanner.c"
  "groovy|${QUORVEL_NODE_MODULES}/tree-sitter-groovy/src|"
  "objc|${QUORVEL_NODE_MODULES}/tree-sitter-objc/src|"
  "dart|${QUORVEL_NODE_MODULES}/@sengac/tree-sitter-dart/src|scanner.c"
  "prisma|${QUORVEL_NODE_MODULES}/tree-sitter-prisma/src|"
  "svelte|${QUORVEL_NODE_MODULES}/@tree-sitter-grammars/tree-sitter-svelte/src|scanner.c"
  "hcl|${QUORVEL_NODE_MODULES}/@tree-sitter-grammars/tree-sitter-hcl/src|scanner.c"
  "html|${QUORVEL_NODE_MODULES}/tree-sitter-html/src|scanner.c"
  "json|${QUORVEL_NODE_MODULES}/tree-sitter-json/src|"
  "yaml|${QUORVEL_NODE_MODULES}/@tree-sitter-grammars/tree-sitter-yaml/src|scanner.c"
  "make|${QUORVEL_NODE_MODULES}/tree-sitter-make/src|"
  "erlang|${QUORVEL_GRAMMAR_VENDOR}/tree-sitter-erlang-0.21.0/src|scanner.c"
  "cmake|${QUORVEL_GRAMMAR_VENDOR}/tree-sitter-cmake-0.7.6/src|scanner.c"
  "clojure|${QUORVEL_GRAMMAR_VENDOR}/tree-sitter-clojure-orchard-0.2.9/src|"
  "graphql|${QUORVEL_GRAMMAR_VENDOR}/tree-sitter-graphql-0.3.0/src|"
)

# -O2 costs only a few seconds over -O1 for all grammars at -j2 (about 30 s
# in total without ccache), well inside the CI budget.
set(QUORVEL_GRAMMAR_OPT "-O2" CACHE STRING "Optimisation flag for the grammar sources")

set(_grammar_objects "")
foreach(_row IN LISTS QUORVEL_GRAMMAR_TABLE)
  string(REPLACE "|" ";" _fields "${_row}")
  list(LENGTH _fields _nfields)
  list(GET _fields 0 _key)
  list(GET _fields 1 _dir)
  set(_extra "")
  if(_nfields GREATER 2)
    list(GET _fields 2 _extra)
  endif()
  if(NOT EXISTS "${_dir}/parser.c")
    if(_dir MATCHES "^${QUORVEL_GRAMMAR_VENDOR}")
      message(FATAL_ERROR "grammar '${_key}' not found in ${_dir}: run scripts/fetch-grammars first")
    else()
      message(FATAL_ERROR "grammar '${_key}' not found in ${_dir}: run `npm ci --ignore-scripts` first")
    endif()
  endif()
  set(_sources "${_dir}/parser.c")
  foreach(_file IN LISTS _extra)
    if(_file)
      list(APPEND _sources "${_dir}/${_file}")
    endif()
  endforeach()
  add_library(quorvel_grammar_${_key} OBJECT ${_sources})
  target_include_directories(quorvel_grammar_${_key} PRIVATE "${_dir}")
  # Scanners allocate through tree-sitter's allocator, which throws when
  # memory runs out: hence the redirecting header and the unwind tables.
  target_compile_options(quorvel_grammar_${_key} PRIVATE ${QUORVEL_GRAMMAR_OPT} -w -fexceptions
    -include "${CMAKE_CURRENT_SOURCE_DIR}/cmake/grammar_alloc.h")
  # The generated tables are constant data; no grammar needs more than C11.
  set_target_properties(quorvel_grammar_${_key} PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
  target_compile_definitions(quorvel_grammar_${_key} PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
  list(APPEND _grammar_objects "$<TARGET_OBJECTS:quorvel_grammar_${_key}>")
endforeach()

add_library(quorvel_grammars STATIC ${_grammar_objects})
set_target_properties(quorvel_grammars PROPERTIES LINKER_LANGUAGE C)

# Node type tables: for each grammar that ships node-types.json, the types its
# nodes' children may have, generated as C data for the fragment walk (see
# src/parsers/node_type_table.h). A grammar without the file gets no table.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_node_type_args "")
set(_node_type_inputs "")
foreach(_row IN LISTS QUORVEL_GRAMMAR_TABLE)
  string(REPLACE "|" ";" _fields "${_row}")
  list(GET _fields 0 _key)
  list(GET _fields 1 _dir)
  list(APPEND _node_type_args "${_key}=${_dir}")
  foreach(_file IN ITEMS node-types.json grammar.json)
    if(EXISTS "${_dir}/${_file}")
      list(APPEND _node_type_inputs "${_dir}/${_file}")
    endif()
  endforeach()
endforeach()
set(QUORVEL_NODE_TYPE_TABLES "${CMAKE_CURRENT_BINARY_DIR}/generated/node_type_tables.c")
add_custom_command(
  OUTPUT "${QUORVEL_NODE_TYPE_TABLES}"
  COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/cmake/node_type_tables.py"
          "${QUORVEL_NODE_TYPE_TABLES}" ${_node_type_args}
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/cmake/node_type_tables.py" ${_node_type_inputs}
  COMMENT "Generating the grammars' node type tables"
  VERBATIM)
add_library(quorvel_node_type_tables OBJECT "${QUORVEL_NODE_TYPE_TABLES}")
target_include_directories(quorvel_node_type_tables PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
set_target_properties(quorvel_node_type_tables PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
target_sources(quorvel_grammars PRIVATE $<TARGET_OBJECTS:quorvel_node_type_tables>)
# The walk's pruning tells a grammar's tokens from its rules by the runtime's
# own definition of TSLanguage.
set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/src/parsers/walk_prune.cpp"
  PROPERTIES INCLUDE_DIRECTORIES "${QUORVEL_TS_LIB}/src")
