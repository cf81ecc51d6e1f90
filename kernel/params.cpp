// Boot and module parameters: the command-line walker, the parse and show
// operations of the standard types, and /sys/module with each built-in
// module's parameter files and version.
#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/completion.h>
#include <ulvek/ctype.h>
#include <ulvek/err.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kobject.h>
#include <ulvek/kstrtox.h>
#include <ulvek/list.h>
#include <ulvek/mm.h>
#include <ulvek/moduleparam.h>
#include <ulvek/mutex.h>
#include <ulvek/panic.h>
#include <ulvek/params.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

namespace {

// guards: every set and get, from the command line, sysfs and module loads
DEFINE_MUTEX(param_lock);

// A get writes into one page.
constexpr size_t PARAM_BUF_SIZE = PAGE_SIZE;
// Counted without the terminator: 1024 characters pass, 1025 give -ENOSPC.
constexpr size_t CHARP_MAX = 1024;

// Shows only that somebody holds the mutex, not that it is the caller.
void check_kparam_locked() { BUG_ON(!mutex_is_locked(&param_lock)); }

// Runs before the set operation, so the kernel is tainted even if the value is then refused. Lock
// debugging stays on.
void check_unsafe(const kernel_param* kp) {
    if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
        pr_warn("Setting dangerous option %s - tainting kernel\n", kp->name);
        add_taint(TAINT_USER, LOCKDEP_STILL_OK);
    }
}

// Makes the two characters equal in names: "foo-bar" on the command line finds a parameter
// "foo_bar".
inline char dash2underscore(char c) { return c == '-' ? '_' : c; }

// Cuts the next word out of `args` in place: its name, and its value after
// the first "=" (none without one). Double quotes group blanks into the word
// and are removed where they open the word or its value.
char* next_arg(char* args, char** param, char** val) {
    // in_quote flips at every quote; quoted remembers that the word itself opened with one, which
    // decides at the end whether a closing quote is cut from the whole word.
    bool in_quote = false, quoted = false;
    if (*args == '"') {
        ++args;
        in_quote = quoted = true;
    }
    unsigned i, equals = 0;
    for (i = 0; args[i]; ++i) {
        // A quote that is never closed makes the word run to the end of the string.
        if (isspace(args[i]) && !in_quote) break;
        // Zero stands for "none seen", so a leading "=" does not count as a separator: "=x" is a
        // name without a value, and "=x=y" is the name "=x" with the value "y".
        if (equals == 0 && args[i] == '=') equals = i;
        if (args[i] == '"') in_quote = !in_quote;
    }
    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        // For a="b c" the scan stops at i = 7 with equals = 1. The value starts at the quote in
        // position 2, moves on to 3, and the closing quote in position 6 becomes the terminator,
        // leaving b c.
        if (**val == '"') {
            ++*val;
            if (i > 0 && args[i - 1] == '"') args[i - 1] = '\0';
        }
    }
    // The case of "a=b c", where the quote opens before the name: the opening one was skipped at
    // the start, and this cuts the closing one off the value.
    if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = '\0';
    char* next;
    if (args[i]) {
        args[i] = '\0';
        next = args + i + 1;
    } else {
        // At the end of the text next stays on the terminator, which ends the loop in parse_args;
        // one step further would leave the string.
        next = args + i;
    }
    // Skipping blanks here keeps trailing ones from turning into an empty word.
    return skip_spaces(next);
}

int parse_one(char* param, char* val, const char* doing, const kernel_param* params, unsigned num,
              s16 min_level, s16 max_level, param_unknown_fn unknown) {
    // The first entry with a matching name decides; later ones of the same name are not looked at.
    for (unsigned i = 0; i < num; ++i) {
        if (!parameq(param, params[i].name)) continue;
        // A known parameter of another level counts as handled and its value is ignored, so it is
        // not reported as unknown. A pass with a different level range can pick it up.
        if (params[i].level < min_level || params[i].level > max_level) return 0;
        // Set operations without the NOARG flag rely on this check: they use val without testing
        // it for null.
        if (!val && !(params[i].ops->flags & KERNEL_PARAM_OPS_FL_NOARG)) return -EINVAL;
        mutex_lock(&param_lock);
        check_unsafe(&params[i]);
        int err = params[i].ops->set(val, &params[i]);
        mutex_unlock(&param_lock);
        return err;
    }
    // Only names that match no entry get here. Without a handler the -ENOENT becomes the "Unknown
    // parameter" message in parse_args.
    if (unknown) return unknown(param, val, doing);
    return -ENOENT;
}

// --- strings set with charp: the copies made once the slab exists ---

struct kmalloced_param {
    // Link and text share one allocation. The parameter's variable holds the address of val, and
    // maybe_kfree_parameter finds the entry again by that address.
    list_link list;
    char val[];
};
constinit list_link kmalloced_params = LIST_HEAD_INIT(kmalloced_params);  // guards: param_lock

char* kmalloc_parameter(size_t size) {
    // size has to include the terminator. On failure the list is unchanged.
    auto* p = static_cast<kmalloced_param*>(kmalloc(sizeof(kmalloced_param) + size, gfp_kernel));
    if (!p) return nullptr;
    list_add(&p->list, &kmalloced_params);
    return p->val;
}

// Frees a string only when this code allocated it (it may point into the
// command line).
void maybe_kfree_parameter(void* param) {
    kmalloced_param* p;
    list_for_each_entry(p, &kmalloced_params, list) {
        // Compares addresses, not text. A null pointer, or a string that is not on the list,
        // matches nothing and is left alone.
        if (p->val == param) {
            list_del(&p->list);
            kfree(p);
            // Leaving at once matters: the loop would otherwise read the link of the entry just
            // freed.
            return;
        }
    }
}

}  // namespace

bool parameqn(const char* a, const char* b, size_t n) {
    // Stops at the first difference but not at a terminator common to both strings, so n must not
    // reach past the end of both.
    for (size_t i = 0; i < n; ++i)
        if (dash2underscore(a[i]) != dash2underscore(b[i])) return false;
    return true;
}

// The added 1 brings the terminator into the comparison, so "foo" does not match "foobar". If b is
// the shorter one, its terminator is the difference that ends the loop.
bool parameq(const char* a, const char* b) { return parameqn(a, b, strlen(a) + 1); }

char* parse_args(const char* doing, char* args, const kernel_param* params, unsigned num, s16 min_level,
                 s16 max_level, param_unknown_fn unknown) {
    // The text is cut up in place, so it must be writable, and it must outlive the parameters when
    // string values are set before the slab exists. The result is null when all words were used,
    // the rest of the text after a bare "--", or an error pointer.
    args = skip_spaces(args);
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        if (!val && strcmp(param, "--") == 0) return args;
        // A set operation must not turn interrupts on when parsing began with them off; this notes
        // the state so that the offending option can be named.
        bool irqs_were_off = irqs_disabled();
        int ret = parse_one(param, val, doing, params, num, min_level, max_level, unknown);
        if (irqs_were_off && !irqs_disabled()) pr_warn("%s: option '%s' enabled irq's!\n", doing, param);
        switch (ret) {
        case 0:
            // Any other result ends the parse at that word. Words before it keep the values they
            // have set.
            continue;
        case -ENOENT:
            pr_err("%s: Unknown parameter `%s'\n", doing, param);
            return ERR_PTR<char>(ret);
        case -ENOSPC:
            pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ?: "", param);
            return ERR_PTR<char>(ret);
        default:
            pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ?: "", param);
            return ERR_PTR<char>(ret);
        }
    }
    return nullptr;
}

// For code elsewhere that touches a parameter's variable directly and must keep out a concurrent
// set or get.
void __kernel_param_lock() { mutex_lock(&param_lock); }
EXPORT_SYMBOL(__kernel_param_lock);
void __kernel_param_unlock() { mutex_unlock(&param_lock); }
EXPORT_SYMBOL(__kernel_param_unlock);

// --- the standard types ---

#define STANDARD_PARAM_DEF(name, type, format, parse)                                   \
    int param_set_##name(const char* val, const kernel_param* kp) {                    \
        return parse(val, 0, static_cast<type*>(kp->arg));                             \
    }                                                                                  \
    int param_get_##name(char* buffer, const kernel_param* kp) {                       \
        return scnprintf(buffer, PARAM_BUF_SIZE, format, *static_cast<type*>(kp->arg)); \
    }                                                                                  \
    const param_ops param_ops_##name = {0, param_set_##name, param_get_##name, nullptr}; \
    EXPORT_SYMBOL(param_set_##name);                                                   \
    EXPORT_SYMBOL(param_get_##name);                                                   \
    EXPORT_SYMBOL(param_ops_##name);

// Base 0 lets the text choose its own: 16, 0x10 and 020 all store 16. A value outside the type,
// such as 256 for a byte, is an error. The flags are 0, so parse_one turns away a word without a
// value.
STANDARD_PARAM_DEF(byte, u8, "%hhu", kstrtou8)
STANDARD_PARAM_DEF(short, s16, "%hi", kstrtos16)
STANDARD_PARAM_DEF(ushort, u16, "%hu", kstrtou16)
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint)
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint)
STANDARD_PARAM_DEF(long, long, "%li", kstrtol)
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul)
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull)

int param_set_charp(const char* val, const kernel_param* kp) {
    size_t len = strlen(val);
    if (len > CHARP_MAX) {
        pr_err("%s: string parameter too long\n", kp->name);
        return -ENOSPC;
    }
    auto** slot = static_cast<char**>(kp->arg);
    maybe_kfree_parameter(*slot);
    // Before the slab exists the value stays where it is: in the command line.
    if (slab_is_available()) {
        char* copy = kmalloc_parameter(len + 1);
        if (!copy) return -ENOMEM;
        memcpy(copy, val, len + 1);
        *slot = copy;
    } else {
        *slot = const_cast<char*>(val);
    }
    return 0;
}

int param_get_charp(char* buffer, const kernel_param* kp) {
    return scnprintf(buffer, PARAM_BUF_SIZE, "%s", *static_cast<char**>(kp->arg));
}

void param_free_charp(void* arg) { maybe_kfree_parameter(*static_cast<char**>(arg)); }

const param_ops param_ops_charp = {0, param_set_charp, param_get_charp, param_free_charp};
EXPORT_SYMBOL(param_set_charp);
EXPORT_SYMBOL(param_get_charp);
EXPORT_SYMBOL(param_free_charp);
EXPORT_SYMBOL(param_ops_charp);

// No value means true.
int param_set_bool(const char* val, const kernel_param* kp) {
    if (!val) val = "1";
    return strtobool(val, static_cast<bool*>(kp->arg));
}

int param_get_bool(char* buffer, const kernel_param* kp) {
    return scnprintf(buffer, PARAM_BUF_SIZE, "%c", *static_cast<bool*>(kp->arg) ? 'Y' : 'N');
}

// The NOARG flag is what lets a bare name through parse_one and reach param_set_bool as a null
// value.
const param_ops param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool, param_get_bool, nullptr};
EXPORT_SYMBOL(param_set_bool);
EXPORT_SYMBOL(param_get_bool);
EXPORT_SYMBOL(param_ops_bool);

int param_set_invbool(const char* val, const kernel_param* kp) {
    bool v;
    // The copy differs only in its target, so param_set_bool parses into v. The real variable gets
    // the opposite value, and only on success; a bad text leaves it as it was.
    kernel_param dummy = *kp;
    dummy.arg = &v;
    int ret = param_set_bool(val, &dummy);
    if (ret == 0) *static_cast<bool*>(kp->arg) = !v;
    return ret;
}

int param_get_invbool(char* buffer, const kernel_param* kp) {
    return scnprintf(buffer, PARAM_BUF_SIZE, "%c", *static_cast<bool*>(kp->arg) ? 'N' : 'Y');
}

// No NOARG flag here, unlike plain bool: on the command line the name needs a value.
const param_ops param_ops_invbool = {0, param_set_invbool, param_get_invbool, nullptr};
EXPORT_SYMBOL(param_set_invbool);
EXPORT_SYMBOL(param_get_invbool);
EXPORT_SYMBOL(param_ops_invbool);

int param_set_bint(const char* val, const kernel_param* kp) {
    bool v;
    kernel_param dummy = *kp;
    dummy.arg = &v;
    int ret = param_set_bool(val, &dummy);
    // Takes the same texts as a bool but stores 0 or 1 in an int.
    if (ret == 0) *static_cast<int*>(kp->arg) = v;
    return ret;
}

// Reading goes through param_get_int, so the file shows 1 or 0, not Y or N.
const param_ops param_ops_bint = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bint, param_get_int, nullptr};
EXPORT_SYMBOL(param_set_bint);
EXPORT_SYMBOL(param_ops_bint);

int param_set_copystring(const char* val, const kernel_param* kp) {
    auto* kps = static_cast<const param_string*>(kp->arg);
    // kp->arg is a descriptor with the buffer and its size, terminator included: a maxlen of 16
    // takes 15 characters. This check is what bounds the strcpy below.
    if (strlen(val) + 1 > kps->maxlen) {
        pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
        return -ENOSPC;
    }
    strcpy(kps->string, val);
    return 0;
}

int param_get_string(char* buffer, const kernel_param* kp) {
    auto* kps = static_cast<const param_string*>(kp->arg);
    return static_cast<int>(strlcpy(buffer, kps->string, kps->maxlen < PARAM_BUF_SIZE ? kps->maxlen : PARAM_BUF_SIZE));
}

const param_ops param_ops_string = {0, param_set_copystring, param_get_string, nullptr};
EXPORT_SYMBOL(param_set_copystring);
EXPORT_SYMBOL(param_get_string);
EXPORT_SYMBOL(param_ops_string);

namespace {

// Each element of a comma-separated list goes to its slot by the element
// type; *num receives the count.
int param_array_elements(const char* name, const char* val, unsigned min, unsigned max, void* elem, unsigned elemsize,
                int (*set)(const char*, const kernel_param*), s16 level, unsigned* num) {
    // A stand-alone parameter for one element: it carries the array's name and level for messages,
    // and its arg moves on by elemsize after each success. It has no ops because set is called
    // directly.
    kernel_param kp = {name, nullptr, 0, static_cast<s8>(level), 0, elem};
    *num = 0;
    // The elements are cut at each comma: in a copy, or before the slab
    // exists in the command line itself, where a string element then stays.
    bool early = !slab_is_available();
    char* copy = early ? const_cast<char*>(val) : kstrdup(val, gfp_kernel);
    if (!copy) return -ENOMEM;
    char* p = copy;
    int ret = 0;
    for (;;) {
        // Tested before each element is parsed: with max 2, "1,2,3" stores 1 and 2 and fails at
        // the third. Slots already written and the count stay as they are.
        if (*num == max) {
            pr_err("%s: can only take %i arguments\n", name, max);
            ret = -EINVAL;
            break;
        }
        // An empty piece is still an element: "1,,2" and "1," both pass an empty string to set,
        // which may refuse it.
        char* comma = strchr(p, ',');
        if (comma) *comma = '\0';
        check_kparam_locked();
        ret = set(p, &kp);
        if (ret) break;
        kp.arg = static_cast<char*>(kp.arg) + elemsize;
        (*num)++;
        if (!comma) break;
        p = comma + 1;
    }
    // An element's set must not keep a pointer into the copy, because it goes away here.
    // param_set_charp meets this by making its own copy once the slab exists.
    if (!early) kfree(copy);
    if (!ret && *num < min) {
        pr_err("%s: needs at least %i arguments\n", name, min);
        return -EINVAL;
    }
    return ret;
}

}  // namespace

int param_array_set(const char* val, const kernel_param* kp) {
    auto* arr = static_cast<const param_array*>(kp->arg);
    unsigned temp_num;
    // At least one element is required. An array without a count pointer gets a throwaway counter,
    // since the parser always writes one.
    return param_array_elements(kp->name, val, 1, arr->max, arr->elems, arr->elem_size, arr->item_ops->set, kp->level,
                       arr->count_ptr ?: &temp_num);
}

// Each element is shown into a page of its own and copied while room is
// left: an element's get may fill a whole page.
int param_array_get(char* buffer, const kernel_param* kp) {
    auto* arr = static_cast<const param_array*>(kp->arg);
    char* elem = static_cast<char*>(kmalloc(PARAM_BUF_SIZE, gfp_kernel));
    if (!elem) return -ENOMEM;
    kernel_param p = *kp;
    size_t off = 0;
    int ret = 0;
    // Without a count pointer the number set is unknown, so all max elements are shown.
    unsigned n = arr->count_ptr ? *arr->count_ptr : arr->max;
    for (unsigned i = 0; i < n; i++) {
        p.arg = static_cast<char*>(arr->elems) + arr->elem_size * i;
        check_kparam_locked();
        ret = arr->item_ops->get(elem, &p);
        if (ret < 0) break;
        // scnprintf returns what it really wrote, so off stays below PARAM_BUF_SIZE and a full
        // buffer just adds nothing more. Elements 1, 2 and 3 are added as "1", ",2" and ",3",
        // which leaves off at 5.
        off += scnprintf(buffer + off, PARAM_BUF_SIZE - off, "%s%.*s", i ? "," : "", ret, elem);
    }
    kfree(elem);
    return ret < 0 ? ret : static_cast<int>(off);
}

void param_array_free(void* arg) {
    auto* arr = static_cast<const param_array*>(arg);
    if (!arr->item_ops->free) return;
    // The same count as in param_array_get: the elements set, or all of them when no count is
    // kept.
    unsigned n = arr->count_ptr ? *arr->count_ptr : arr->max;
    for (unsigned i = 0; i < n; i++) arr->item_ops->free(static_cast<char*>(arr->elems) + arr->elem_size * i);
}

const param_ops param_array_ops = {0, param_array_set, param_array_get, param_array_free};
EXPORT_SYMBOL(param_array_ops);

// Gives back what the set operations allocated, such as charp copies. Types with no free operation
// are passed over.
void destroy_params(const kernel_param* params, unsigned num) {
    for (unsigned i = 0; i < num; i++)
        if (params[i].ops->free) params[i].ops->free(params[i].arg);
}

// --- /sys/module ---

kset* module_kset;

namespace {

long module_attr_show(kobject* kobj, attribute* attr, char* buf) {
    // The generic attribute is embedded in a module_attribute, and the kobject in a
    // module_kobject; stepping back to the outer objects gives the typed callback its arguments.
    auto* a = container_of(attr, module_attribute, attr);
    if (!a->show) return -EIO;
    return a->show(a, container_of(kobj, module_kobject, kobj), buf);
}

long module_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t len) {
    auto* a = container_of(attr, module_attribute, attr);
    if (!a->store) return -EIO;
    return a->store(a, container_of(kobj, module_kobject, kobj), buf, len);
}

constexpr sysfs_ops module_sysfs_ops = {.show = module_attr_show, .store = module_attr_store};

void module_kobj_release(kobject* kobj) {
    auto* mk = container_of(kobj, module_kobject, kobj);
    // Runs when the last reference is dropped and only signals a waiter, if one is set; the
    // object's memory is not freed here.
    if (mk->kobj_completion) complete(mk->kobj_completion);
}

// Only module objects tell user space about themselves.
int uevent_filter(kset*, kobject* kobj) { return kobj->ktype == &module_ktype; }

constexpr kset_uevent_ops module_uevent_ops = {.filter = uevent_filter};

long param_attr_show(module_attribute* mattr, module_kobject*, char* buf) {
    auto* a = container_of(mattr, param_attribute, mattr);
    if (!a->param->ops->get) return -EPERM;
    mutex_lock(&param_lock);
    int count = a->param->ops->get(buf, a->param);
    mutex_unlock(&param_lock);
    if (count > 0) {
        // Leaves room for the newline and the terminator. With 4096-byte pages a longer value is
        // cut to 4094, the newline goes to 4094 and the terminator to 4095. An empty value or an
        // error gets no newline.
        if (count > static_cast<int>(PAGE_SIZE) - 2) count = PAGE_SIZE - 2;
        buf[count++] = '\n';
        buf[count] = '\0';
    }
    return count;
}

long param_attr_store(module_attribute* mattr, module_kobject*, const char* buf, size_t len) {
    auto* a = container_of(mattr, param_attribute, mattr);
    if (!a->param->ops->set) return -EPERM;
    mutex_lock(&param_lock);
    check_unsafe(a->param);
    int err = a->param->ops->set(buf, a->param);
    mutex_unlock(&param_lock);
    // Success reports the whole length as used, so the writer does not come back with a remainder.
    return err ? err : static_cast<long>(len);
}

// Adds one file to the module's "parameters" group, which must not be on
// sysfs now: the attribute array may move.
__must_check int add_sysfs_param(module_kobject* mk, const kernel_param* kp, const char* name) {
    // The first parameter makes an empty group whose zeroed one-entry array is already a valid,
    // terminated list. If its allocation fails, mp goes back to null, so mp is never left without
    // an array.
    if (!mk->mp) {
        mk->mp = static_cast<param_group*>(kzalloc(sizeof(param_group), gfp_kernel));
        if (!mk->mp) return -ENOMEM;
        mk->mp->grp.name = "parameters";
        mk->mp->grp.attrs = static_cast<attribute**>(kzalloc(sizeof(attribute*), gfp_kernel));
        if (!mk->mp->grp.attrs) {
            kfree(mk->mp);
            mk->mp = nullptr;
            return -ENOMEM;
        }
    }
    unsigned num = mk->mp->num;
    auto* mp = static_cast<param_group*>(
        krealloc(mk->mp, sizeof(param_group) + sizeof(param_attribute) * (num + 1), gfp_kernel));
    if (!mp) return -ENOMEM;
    // Stored right away, because after a successful krealloc the old address may no longer be
    // used.
    mk->mp = mp;
    // Room for the num old entries, the new one and the closing null: the first parameter needs 2
    // slots.
    auto** attrs = static_cast<attribute**>(krealloc(mp->grp.attrs, sizeof(attribute*) * (num + 2), gfp_kernel));
    if (!attrs) return -ENOMEM;
    mp->grp.attrs = attrs;

    param_attribute* pa = &mp->attrs[num];
    *pa = {};
    pa->param = kp;
    // Both file operations find the parameter again through pa, the structure around mattr.
    pa->mattr.show = param_attr_show;
    // Read-only stays read-only, whatever later happens to the file's mode.
    if (kp->perm & 0222) pa->mattr.store = param_attr_store;
    pa->mattr.attr.name = name;
    pa->mattr.attr.mode = kp->perm;
    mp->num = num + 1;
    // All pointers are set anew, not just the last, since they point into the array that krealloc
    // may have moved. Adding a third parameter fills slots 0 to 2 and puts the null in slot 3.
    for (unsigned i = 0; i < mp->num; i++) attrs[i] = &mp->attrs[i].mattr.attr;
    attrs[mp->num] = nullptr;
    return 0;
}

// The module's object, found or made; the caller owns one reference.
module_kobject* locate_module_kobject(const char* name) {
    // A successful lookup already takes a reference, so this path also gives the caller one to
    // drop.
    if (kobject* kobj = kset_find_obj(module_kset, name)) return container_of(kobj, module_kobject, kobj);
    auto* mk = static_cast<module_kobject*>(kzalloc(sizeof(module_kobject), gfp_kernel));
    BUG_ON(!mk);
    mk->kobj.kset = module_kset;
    int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
    if (!err) err = sysfs_create_file(&mk->kobj, &module_uevent.attr);
    if (err) {
        kobject_put(&mk->kobj);
        pr_crit("Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
        return nullptr;
    }
    // The set keeps the first reference: built-in modules never go away.
    kobject_get(&mk->kobj);
    return mk;
}

// name_skip is the length of the prefix to leave out of the file name: for "mod.name" it is 4, and
// the file is "name". The file name points into kparam->name, so that string has to stay in place.
void kernel_add_sysfs_param(const char* name, const kernel_param* kparam, size_t name_skip) {
    module_kobject* mk = locate_module_kobject(name);
    if (!mk) return;
    // The group comes off sysfs before it grows, as add_sysfs_param requires, and is made again
    // below with all its files.
    if (mk->mp) sysfs_remove_group(&mk->kobj, &mk->mp->grp);
    int err = add_sysfs_param(mk, kparam, kparam->name + name_skip);
    // The group goes back with the files it had, or with the new one.
    BUG_ON(err && !mk->mp);
    err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
    BUG_ON(err);
    ignore_result(kobject_uevent(&mk->kobj, KOBJ_ADD));
    // Drops the reference from locate_module_kobject; the object stays because of the one kept for
    // the set.
    kobject_put(&mk->kobj);
}

void free_module_param_attrs(module_kobject* mk) {
    // The array goes first, because its address is stored in the group. With mp null the whole
    // function does nothing, so it may be called twice.
    if (mk->mp) kfree(mk->mp->grp.attrs);
    kfree(mk->mp);
    mk->mp = nullptr;
}

long show_modversion(module_attribute* mattr, module_kobject*, char* buf) {
    auto* v = container_of(mattr, module_version_attribute, mattr);
    return scnprintf(buf, PAGE_SIZE, "%s\n", v->version);
}

#define MODULE_VERSION_ROW(mod, ver) {{{"version", 0444}, show_modversion, nullptr}, mod, ver}

constinit module_version_attribute builtin_versions[] = {
    MODULE_VERSION_ROW("cifs", "2.06"),     MODULE_VERSION_ROW("ubifs", "1"),
    MODULE_VERSION_ROW("eeprom_93cx6", "1.0"), MODULE_VERSION_ROW("sg", "3.5.36"),
    MODULE_VERSION_ROW("libata", "3.00"),   MODULE_VERSION_ROW("ubi", "1"),
    MODULE_VERSION_ROW("zd1201", "0.15"),   MODULE_VERSION_ROW("mwifiex", "1.0"),
    MODULE_VERSION_ROW("uinput", "0.3"),    MODULE_VERSION_ROW("tda18271", "0.4"),
    MODULE_VERSION_ROW("btusb", "0.7"),     MODULE_VERSION_ROW("tcp_cubic", "2.3"),
    MODULE_VERSION_ROW("bluetooth", "2.20"), MODULE_VERSION_ROW("hidp", "1.2"),
};

void version_sysfs_builtin() {
    for (module_version_attribute& v : builtin_versions) {
        module_kobject* mk = locate_module_kobject(v.module_name);
        if (!mk) continue;
        // A missing version file is not worth stopping the boot for, so the result is dropped. The
        // table is static, so the attribute stays valid as long as the file.
        ignore_result(sysfs_create_file(&mk->kobj, &v.mattr.attr));
        ignore_result(kobject_uevent(&mk->kobj, KOBJ_ADD));
        kobject_put(&mk->kobj);
    }
}

// A parameter "mod.name" lives under /sys/module/mod, one without a dot
// under /sys/module/kernel.
void param_sysfs_builtin() {
    for (const kernel_param* kp = __start___param; kp < __stop___param; kp++) {
        // A mode of 0 means the parameter has no file in sysfs.
        if (!kp->perm) continue;
        const char* dot = strchr(kp->name, '.');
        if (!dot) {
            kernel_add_sysfs_param("kernel", kp, 0);
            continue;
        }
        char modname[MODULE_NAME_LEN];
        size_t len = static_cast<size_t>(dot - kp->name);
        if (len >= sizeof(modname)) len = sizeof(modname) - 1;
        memcpy(modname, kp->name, len);
        modname[len] = '\0';
        // For "libata.force" len is 6: the module is "libata", and skipping 7 characters leaves
        // "force" as the file name.
        kernel_add_sysfs_param(modname, kp, len + 1);
    }
}

int __init param_sysfs_init() {
    // Has to exist before the two calls below, since both look up and add module objects in this
    // set.
    module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
    if (!module_kset) {
        pr_warn("%s (%d): error creating kset\n", "kernel/params", __LINE__);
        return -ENOMEM;
    }
    version_sysfs_builtin();
    param_sysfs_builtin();
    return 0;
}

}  // namespace

// A loaded module's "parameters": one file per parameter with a mode.
int module_param_sysfs_setup(module_kobject* mk, const kernel_param* kparam, unsigned num) {
    bool any = false;
    for (unsigned i = 0; i < num; i++) {
        if (!kparam[i].perm) continue;
        // A module file's table can name a file that sysfs cannot make (no
        // name, or one with a slash): refuse the module instead.
        if (!kparam[i].name[0] || strchr(kparam[i].name, '/')) {
            pr_err("%s: parameter %u has no usable name\n", kobject_name(&mk->kobj), i);
            // Nothing is on sysfs until the loop is done, so freeing the arrays undoes all earlier
            // entries.
            free_module_param_attrs(mk);
            return -EINVAL;
        }
        if (int err = add_sysfs_param(mk, &kparam[i], kparam[i].name)) {
            free_module_param_attrs(mk);
            return err;
        }
        any = true;
    }
    // No parameter had a mode, so there is no group to create.
    if (!any) return 0;
    // Created once, after the last entry is added, because the arrays must not move while sysfs
    // uses them.
    int err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
    if (err) free_module_param_attrs(mk);
    return err;
}

void module_param_sysfs_remove(module_kobject* mk) {
    if (!mk->mp) return;
    // The files go before the memory, since sysfs reaches the parameters through these attributes.
    // A module without a group has mp null and returned above.
    sysfs_remove_group(&mk->kobj, &mk->mp->grp);
    free_module_param_attrs(mk);
}

// Its address also serves as a mark: uevent_filter lets an object's events through only if its
// ktype points here.
const kobj_type module_ktype = {
    .release = module_kobj_release,
    .sysfs_ops = &module_sysfs_ops,
};

subsys_initcall(param_sysfs_init);
