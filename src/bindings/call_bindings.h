#pragma once
// The text-based call-site walk for Python and JavaScript/TypeScript callers:
// every mention of a changed definition's name (or of an import alias of it)
// in one caller scope, comments and strings blanked, told apart as call or
// reference, graded by what it is reached through, and folded into one match.
#include "bindings/binding_context.h"
#include "bindings/call_site.h"

namespace quorvel {

// Never fails; Ungraded (no lines) when nothing was kept.
CallSiteMatch resolve_call_bindings(BindingContext& ctx, const CallerScope& scope, const BindingTarget& target);

}  // namespace quorvel
