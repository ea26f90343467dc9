// Capture sets and the fixed patterns that several builders share.
#include "edges/semantic/capture_sets.h"

namespace quorvel {

// A quoted path or label ends at its line: an unclosed quote does not read
// on into the lines after it.
const LazyRegex kCssImport(R"re((?m)^\s*@(?:import|use|forward)\s+['"]([^'"\r\n]+)['"])re");
// The closing parenthesis must follow the first quoted name, so `{{ ref('orders') }}` captures
// orders while `{{ ref('pkg', 'orders') }}` does not match.
const LazyRegex kDbtRef(R"re(\{\{\s*ref\s*\(\s*['"](\w+)['"]\s*\)\s*\}\})re");
const LazyRegex kZigImport(R"re(@import\s*\(\s*['"]([^'"\r\n]+)['"])re");
const LazyRegex kPerlSub(R"re((?m)^\s*sub\s+(\w+))re");
const LazyRegex kBazelLoad(R"re(load\(\s*["']([^"'\r\n]{1,300})["']\s*,)re");
const LazyRegex kBazelLabel(R"re(["']([/@][^"'\r\n]{1,300})["'])re");
const LazyRegex kOcamlModuleRef(R"re(\b([A-Z]\w*)\.\w+)re");
const LazyRegex kElixirDef(
    R"re((?m)^\s*(?:def|defp|defmacro|defmacrop|defguard|defdelegate)\s+([a-z_]\w*))re");
// No whitespace may precede the name; otherwise an indented call inside a clause body would count
// as a function head.
const LazyRegex kErlangFunction(R"re((?m)^([a-z]\w*)\s*\()re");
const LazyRegex kPrismaModel(R"re((?m)^\s*model\s+(\w+))re");
const LazyRegex kPrismaEnum(R"re((?m)^\s*enum\s+(\w+))re");
const LazyRegex kRSource(R"re((?m)source\s*\(\s*['"]([^'"\r\n]+)['"])re");
// The whitespace after the alternatives forces the whole form word to match, so `def` standing
// before `defmacro` cuts nothing short; `(defn- valid? [x]` captures valid?.
const LazyRegex kClojureDef(
    R"re((?m)^\s*\((?:defn-?|def|defmacro|defprotocol|defrecord|deftype|defmulti|defmethod|defonce)\s+([\w\-!?*+<>=]+))re");
const LazyRegex kGraphqlTypeDef(R"re((?m)^\s*(?:type|input|interface|enum|union|scalar)\s+(\w+))re");
const LazyRegex kGraphqlExtend(R"re((?m)^\s*extend\s+(?:type|input|interface|enum|union)\s+(\w+))re");
const LazyRegex kHaskellImport(R"re((?m)^\s*import\s+(?:qualified\s+)?([A-Z][\w.]+))re");
const LazyRegex kHaskellModule(R"re((?m)^\s*module\s+([A-Z][\w.]+))re");
const LazyRegex kProtoDef(R"re((?m)^\s*(?:message|enum|service)\s+(\w+))re");
const LazyRegex kProtoImport(R"re((?m)^\s*import\s+(?:public\s+)?["']([^"'\r\n]+)["'])re");

// `out` is added to and not cleared, which lets callers gather several patterns in one set. Texts
// are copied into the set's own strings, so it may outlive `text`.
void insert_capture_group1(const LazyRegex& pattern, std::string_view text, CaptureSet& out) {
  pattern->for_each(text, [&](const RegexMatch& m) {
    out.emplace(m.group(text, 1));
    return true;
  });
}

CaptureSet capture_group1_set(const LazyRegex& pattern, std::string_view text) {
  CaptureSet out;
  insert_capture_group1(pattern, text, out);
  return out;
}

// Each pattern scans the whole text separately, so matches of different patterns may overlap; a
// text that two of them capture is kept once.
CaptureSet capture_group1_union(std::initializer_list<const LazyRegex*> patterns, std::string_view text) {
  CaptureSet out;
  for (const LazyRegex* pattern : patterns) insert_capture_group1(*pattern, text, out);
  return out;
}

CaptureSet prisma_declared_names(std::string_view text) {
  return capture_group1_union({&kPrismaModel, &kPrismaEnum}, text);
}

}  // namespace quorvel
