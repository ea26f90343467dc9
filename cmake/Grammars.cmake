# Tree-sitter grammars compiled into the engine (filled in by the parsing work).
add_library(quorvel_grammars INTERFACE)
