// to_mermaid(qg, top_n=50): a quotient graph as a mermaid flowchart.
#include "analytics/mermaid.h"
#include "pybridge/bodies.h"
#include "pybridge/classes.h"

namespace quorvel::py {

PyRef fn_to_mermaid(const ParsedArgs& args) {
  const QuotientGraph* q = native_as<QuotientGraph>(args.object("qg"), PyClass::QuotientGraph);
  if (!q) return {};
  return py_str(render_mermaid(*q, args.count("top_n")));
}

}  // namespace quorvel::py
