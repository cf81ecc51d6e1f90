// The script loader: "#!" files run by the interpreter their first line
// names, with its one optional argument and the script's name put in front
// of the caller's arguments.
#include <ulvek/binfmts.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/string.h>

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

int load_script(exec_params* bprm) {
    if (bprm->buf[0] != '#' || bprm->buf[1] != '!') return -ENOEXEC;
    // The interpreter could not reach the script through a descriptor that
    // closes on exec.
    if (bprm->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE) return -ENOENT;

    // From here on no other format gets the file.
    allow_write_access(bprm->file);
    fput(bprm->file);
    bprm->file = nullptr;

    char* buf = bprm->buf;
    buf[BINPRM_BUF_SIZE - 1] = '\0';
    char* cp = strchr(buf, '\n');
    if (!cp) cp = buf + BINPRM_BUF_SIZE - 1;
    *cp = '\0';
    while (cp > buf) {
        cp--;
        if (blank(*cp)) *cp = '\0';
        else break;
    }
    for (cp = buf + 2; blank(*cp); cp++) {}
    if (*cp == '\0') return -ENOEXEC;

    char* i_name = cp;
    char* i_arg = nullptr;
    for (; *cp && !blank(*cp); cp++) {}
    while (blank(*cp)) *cp++ = '\0';
    if (*cp) i_arg = cp;

    char interp[BINPRM_BUF_SIZE];
    strlcpy(interp, i_name, sizeof interp);

    int retval = remove_arg_zero(bprm);
    if (retval) return retval;
    retval = copy_strings_kernel(1, &bprm->interp, bprm);
    if (retval < 0) return retval;
    bprm->argc++;
    if (i_arg) {
        retval = copy_strings_kernel(1, &i_arg, bprm);
        if (retval < 0) return retval;
        bprm->argc++;
    }
    const char* name = interp;
    retval = copy_strings_kernel(1, &name, bprm);
    if (retval) return retval;
    bprm->argc++;
    retval = bprm_change_interp(interp, bprm);
    if (retval < 0) return retval;

    file* f = open_exec(interp);
    if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
    bprm->file = f;
    retval = prepare_binprm(bprm);
    if (retval < 0) return retval;
    return search_binary_handler(bprm);
}

constinit exec_format script_format = {
    .lh = {},
    .owner = nullptr,
    .load_binary = load_script,
    .load_shlib = nullptr,
    .core_dump = nullptr,
    .min_coredump = 0,
};

int init_script_binfmt() {
    register_binfmt(&script_format);
    return 0;
}
// The same level as the ELF format; which of the two the list holds first
// changes nothing: each refuses the other's files before touching them.
core_initcall(init_script_binfmt);

}  // namespace
