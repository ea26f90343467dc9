#pragma once
// Test-only entry into the name-binding layer, reached through the hidden
// `_test_hook("binding:<operation>", request_json)` so that the Python suite
// can hold our binding answers against independent oracles (Python's ast and
// importlib, the TypeScript compiler, `go list`). Compiled only with
// QUORVEL_TEST_HOOKS.
#include <string>

namespace quorvel::py {

// Runs one binding operation on a JSON request and returns the JSON answer,
// or an {"error": ...} object for an unknown operation or a bad request.
std::string run_binding_probe(const std::string& operation, const std::string& request);

}  // namespace quorvel::py
