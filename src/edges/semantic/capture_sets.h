#pragma once
// Capture sets of fixed patterns: the distinct texts that group 1 of one
// pattern captures in one text (the modules a Haskell file imports, the subs a
// Perl fragment defines, the stylesheets a CSS file imports ...), and the
// fixed patterns that several builders share.
//
// Every pattern below has exactly one capture group, group 1, and group 1
// takes part in every match, so each match yields exactly one text. The
// patterns are compiled once per process on first use and shared read-only.
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>

#include "util/regex.h"

namespace quorvel {

using CaptureSet = std::unordered_set<std::string>;

// The distinct group-1 texts, verbatim, of the non-overlapping matches of
// `pattern` in `text`, walked left to right; empty when nothing matches.
CaptureSet capture_group1_set(const LazyRegex& pattern, std::string_view text);
// The union of the capture sets of several patterns over one text.
CaptureSet capture_group1_union(std::initializer_list<const LazyRegex*> patterns, std::string_view text);
// Adds the same texts to `out`.
void insert_capture_group1(const LazyRegex& pattern, std::string_view text, CaptureSet& out);

// The quoted target of an @import, @use or @forward rule at a line start.
extern const LazyRegex kCssImport;
// The model of a one-argument ref call inside a double-brace expression.
extern const LazyRegex kDbtRef;
// The quoted argument of an @import builtin call, anywhere in a line.
extern const LazyRegex kZigImport;
// The name of a sub defined at a line start.
extern const LazyRegex kPerlSub;
// The first argument (1 to 300 characters) of a load call with a second one.
extern const LazyRegex kBazelLoad;
// A quoted string of at most 301 characters that starts with '/' or '@'.
extern const LazyRegex kBazelLabel;
// The capitalised module in front of a dotted access ("List" in List.map).
extern const LazyRegex kOcamlModuleRef;
// A function, macro, guard or delegate defined at a line start.
extern const LazyRegex kElixirDef;
// A function clause head in the first column.
extern const LazyRegex kErlangFunction;
// A model name.
extern const LazyRegex kPrismaModel;
// An enum name.
extern const LazyRegex kPrismaEnum;
// The quoted first argument of any call whose name ends in "source".
extern const LazyRegex kRSource;
// The name of a var, macro, protocol, record, type or multimethod defined by
// a form at a line start.
extern const LazyRegex kClojureDef;
// The name of a GraphQL type definition.
extern const LazyRegex kGraphqlTypeDef;
// The name of the type that a GraphQL extension extends.
extern const LazyRegex kGraphqlExtend;
// The imported module's dotted name (at least two characters).
extern const LazyRegex kHaskellImport;
// The declared module's dotted name (at least two characters).
extern const LazyRegex kHaskellModule;
// The name of a message, enum or service definition.
extern const LazyRegex kProtoDef;
// The path of an import or import public line.
extern const LazyRegex kProtoImport;

// The names a Prisma schema declares: its models and its enums.
CaptureSet prisma_declared_names(std::string_view text);

}  // namespace quorvel
