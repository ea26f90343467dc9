#pragma once
// What a mention in a caller scope is reached through, read from the scope's
// text alone: the receiver written before the name, the parameters its header
// declares, the names its body rebinds, and how strongly a receiver binds to
// the class that owns a changed method (self/this/cls through the caller's
// class and its direct bases, constructor calls, class-qualified calls, and
// local variables typed by assignment, with-as clauses or annotations).
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/binding_context.h"
#include "bindings/call_site.h"
#include "util/regex.h"

namespace quorvel {

// ASCII letters and digits, '_' and '$': the bytes a mention must not touch.
bool is_identifier_byte(unsigned char c);

// The receiver written before the name starting at byte `pos` of `line`:
// none when the name is not preceded by '.', present and empty when what
// stands before the '.' is not a plain dotted name (f(x).send, xs[0].send).
std::optional<std::string> call_receiver(std::string_view line, size_t pos);

// The parameter names declared by the header at the start of `scope_text`.
std::set<std::string> scope_parameter_names(std::string_view scope_text);

// Whether the scope's body (after its first line) rebinds `name`: an
// assignment, an annotated assignment, a for loop variable, or an as-clause.
bool is_locally_rebound(std::string_view scope_text, std::string_view name);

// How strongly a non-empty receiver binds to the target's owner class; the
// target has an owner other than the object-literal placeholder.
GradedBinding grade_receiver(BindingContext& ctx, const CallerScope& scope, const BindingTarget& target,
                             std::string_view receiver);

// How strongly a type text names the target's owner.
GradedBinding grade_type_name(BindingContext& ctx, const CallerScope& scope, const BindingTarget& target,
                              std::string_view type);

}  // namespace quorvel
