# The o200k_base vocabulary, embedded in the shared object so that nothing is
# read from disk or the network at run time. Size and hash are checked here,
# so a changed registry file fails the build instead of miscounting tokens.
set(QUORVEL_VOCAB_FILE "${QUORVEL_NODE_MODULES}/tiktoken/encoders/o200k_base.json")
set(QUORVEL_VOCAB_SIZE 2325457)
set(QUORVEL_VOCAB_SHA256 df53e1a5f146e33a1b144d12ad9d685ee1b54dbc8b0950791ed45c933b119dc1)
file(SIZE "${QUORVEL_VOCAB_FILE}" _vocab_size)
file(SHA256 "${QUORVEL_VOCAB_FILE}" _vocab_sha)
if(NOT _vocab_size EQUAL QUORVEL_VOCAB_SIZE OR NOT _vocab_sha STREQUAL QUORVEL_VOCAB_SHA256)
  message(FATAL_ERROR "o200k_base vocabulary mismatch: size ${_vocab_size}, sha256 ${_vocab_sha}")
endif()
set(QUORVEL_VOCAB_OBJECT_SOURCE "${CMAKE_CURRENT_BINARY_DIR}/generated/o200k_vocab_blob.c")
file(CONFIGURE OUTPUT "${QUORVEL_VOCAB_OBJECT_SOURCE}" CONTENT
"/* Generated: embeds the o200k_base vocabulary file. */
__asm__(
  \".section .rodata.quorvel_vocab,\\\"a\\\"\\n\"
  \".global quorvel_o200k_vocab_begin\\n.hidden quorvel_o200k_vocab_begin\\n\"
  \".global quorvel_o200k_vocab_end\\n.hidden quorvel_o200k_vocab_end\\n\"
  \".balign 16\\nquorvel_o200k_vocab_begin:\\n\"
  \".incbin \\\"${QUORVEL_VOCAB_FILE}\\\"\\n\"
  \"quorvel_o200k_vocab_end:\\n.byte 0\\n.previous\\n\");
")
set_source_files_properties("${QUORVEL_VOCAB_OBJECT_SOURCE}" PROPERTIES
  OBJECT_DEPENDS "${QUORVEL_VOCAB_FILE}")
