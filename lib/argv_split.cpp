// Splitting a command string into an argument vector.
//
// The words stay in one copy of the string; the slot before the vector's
// first element points at that copy so that argv_free finds it.
#include <ulvek/argv_split.h>
#include <ulvek/ctype.h>
#include <ulvek/export.h>
#include <ulvek/slab.h>

namespace {

constexpr size_t max_copy = 4 * 1024 * 1024 - 1;  // below the largest allocation

int count_argc(const char* str) {
    int count = 0;
    bool was_space = true;
    for (; *str; ++str) {
        if (isspace(*str)) {
            was_space = true;
        } else if (was_space) {
            was_space = false;
            ++count;
        }
    }
    return count;
}

}  // namespace

char** argv_split(gfp_t gfp, const char* str, int* argcp) {
    char* copy = kstrndup(str, max_copy, gfp);
    if (!copy) return nullptr;
    int argc = count_argc(copy);
    char** slots = static_cast<char**>(kmalloc_array(argc + 2, sizeof(char*), gfp));
    if (!slots) {
        kfree(copy);
        return nullptr;
    }
    slots[0] = copy;
    char** argv = slots + 1;
    char** next = argv;
    bool was_space = true;
    for (char* p = copy; *p; ++p) {
        if (isspace(*p)) {
            was_space = true;
            *p = '\0';
        } else if (was_space) {
            was_space = false;
            *next++ = p;
        }
    }
    *next = nullptr;
    if (argcp) *argcp = argc;
    return argv;
}
EXPORT_SYMBOL(argv_split);

void argv_free(char** argv) {
    if (!argv) return;
    --argv;
    kfree(argv[0]);
    kfree(argv);
}
EXPORT_SYMBOL(argv_free);
