// count_tokens(text): the o200k_base token count, scaled by the token safety
// factor, counted without the interpreter lock.
#include "pybridge/binding.h"
#include "pybridge/bodies.h"
#include "pybridge/errors.h"
#include "tokenizer/o200k.h"

namespace quorvel::py {

PyRef fn_count_tokens(const ParsedArgs& args) {
  const std::string& text = args.str("text");
  Result<uint32_t> counted = without_gil([&]() -> Result<uint32_t> {
    Result<uint32_t> n = count_o200k_tokens(text);
    if (!n) return n;
    return scale_token_count(*n);
  });
  if (!counted) return raise(PyExc_RuntimeError, counted.error().message());
  return PyRef::steal(PyLong_FromUnsignedLong(*counted));
}

}  // namespace quorvel::py
