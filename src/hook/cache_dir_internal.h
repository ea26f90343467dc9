#pragma once
// The test seams of hook/cache_dir.h, declared here for the tests that check
// them.
#include "hook/cache_dir.h"

namespace quorvel::hook {

// Called with the directory's path right after it passed its check, before
// anything is done in it; none by default. Lets a test swap the directory at
// the moment another user would.
using CacheCheckedHook = void (*)(const std::string& dir);
void set_cache_checked_hook(CacheCheckedHook hook);

}  // namespace quorvel::hook
