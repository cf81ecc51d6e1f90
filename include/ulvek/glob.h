// Shell-style pattern matching of names.
#pragma once

extern "C" {
// True if all of str matches pat: "?", "*", "[...]" classes with "!" and
// ranges, and "\" quoting. "/" is an ordinary character.
bool glob_match(const char* pat, const char* str);
}
