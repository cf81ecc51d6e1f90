// The core name builder, shared with its tests.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

struct coredump_request;

// A growable name buffer. For a pipe target the words of the pattern are
// kept apart by NULs (nwords of them): blanks that the expansions bring in
// stay inside their word.
struct core_name {
    char* corename;
    int used, size;
    int nwords;
};

// Expands core_pattern for the dump; true in *ispipe for a "|" pattern.
// Returns 0 or -ENOMEM (the name is freed by the caller either way).
__must_check int format_corename(core_name* cn, const coredump_request* cprm, bool* ispipe);
