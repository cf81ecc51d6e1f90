// The module loader on the test modules the build makes (from the root
// tree's /lib/modules): parameters in /sys/module, a module built on
// another's exports, unload order, /proc/modules, a device file that keeps
// its module loaded, and a table of corrupted objects, each refused with
// its error and leaving nothing behind.
#include <ulvek/async.h>
#include <ulvek/completion.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/kthread.h>
#include <ulvek/sched.h>
#include <ulvek/fcntl.h>
#include <ulvek/kallsyms.h>
#include <asm/time.h>
#include <ulvek/kdev_t.h>
#include <ulvek/kmod.h>
#include <ulvek/ktest.h>
#include <ulvek/module.h>
#include <ulvek/mount.h>
#include <ulvek/panic.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <ulvek/vmalloc.h>

#include "fs/tests/fixture.h"
#include "tests/kernel/instruction-count.h"
#include "tests/kernel/log-count.h"
#include "tests/kernel/run-program.h"
#include "tests/kernel/sysfs-files.h"

extern "C" {
long sys_init_module(void* umod, unsigned long len, const char* uargs);
long sys_finit_module(int fdnum, const char* uargs, int flags);
long sys_delete_module(const char* name_user, unsigned int flags);
}

namespace {

constexpr char kModDir[] = "/lib/modules/4.0.1/";

// A module object read whole into memory.
struct ko_image {
    char* data = nullptr;
    unsigned long len = 0;
    ~ko_image() { vfree(data); }

    bool read(const char* name) {
        char path[96];
        snprintf(path, sizeof path, "%s%s.ko", kModDir, name);
        file* f = filp_open(path, O_RDONLY, 0);
        if (IS_ERR(f)) return false;
        stat_info st;
        bool ok = vfs_getattr(&f->f_path, &st) == 0 && st.size > 0;
        if (ok) {
            len = static_cast<unsigned long>(st.size);
            data = static_cast<char*>(vmalloc(len));
            ok = data && kernel_read(f, 0, data, len) == static_cast<ssize_t>(len);
        }
        ignore_result(filp_close(f, nullptr));
        return ok;
    }

    elf32_hdr* hdr() { return reinterpret_cast<elf32_hdr*>(data); }
    elf32_shdr* sec(unsigned i) { return reinterpret_cast<elf32_shdr*>(data + hdr()->e_shoff) + i; }
    const char* secname(unsigned i) { return data + sec(hdr()->e_shstrndx)->sh_offset + sec(i)->sh_name; }
    unsigned find(const char* name) {
        for (unsigned i = 1; i < hdr()->e_shnum; i++)
            if (strcmp(secname(i), name) == 0) return i;
        return 0;
    }
    template <typename T>
    T* at(unsigned secidx, unsigned long off = 0) {
        return reinterpret_cast<T*>(data + sec(secidx)->sh_offset + off);
    }
    unsigned symtab() {
        for (unsigned i = 1; i < hdr()->e_shnum; i++)
            if (sec(i)->sh_type == SHT_SYMTAB) return i;
        return 0;
    }
    // The first relocation of that type in a section applied to allocated code or data.
    elf32_rel* first_rel(u32 type) {
        for (unsigned i = 1; i < hdr()->e_shnum; i++) {
            if (sec(i)->sh_type != SHT_REL || !(sec(sec(i)->sh_info)->sh_flags & SHF_ALLOC)) continue;
            for (unsigned k = 0; k < sec(i)->sh_size / sizeof(elf32_rel); k++) {
                elf32_rel* r = at<elf32_rel>(i, k * sizeof(elf32_rel));
                if ((r->r_info & 0xff) == type) return r;
            }
        }
        return nullptr;
    }
    unsigned first_rel_section() {
        for (unsigned i = 1; i < hdr()->e_shnum; i++)
            if (sec(i)->sh_type == SHT_REL && (sec(sec(i)->sh_info)->sh_flags & SHF_ALLOC)) return i;
        return 0;
    }
    // The name of an undefined symbol in the string table (writable).
    char* undefined_name(const char* name) {
        unsigned st = symtab();
        auto* syms = at<elf32_sym>(st);
        for (unsigned i = 1; i < sec(st)->sh_size / sizeof(elf32_sym); i++) {
            char* n = at<char>(sec(st)->sh_link, syms[i].st_name);
            if (syms[i].st_shndx == SHN_UNDEF && strcmp(n, name) == 0) return n;
        }
        return nullptr;
    }
    modversion_info* version_of(const char* name) {
        unsigned v = find("__versions");
        if (!v) return nullptr;
        for (unsigned i = 0; i < sec(v)->sh_size / sizeof(modversion_info); i++) {
            auto* e = at<modversion_info>(v, i * sizeof(modversion_info));
            if (strcmp(e->name, name) == 0) return e;
        }
        return nullptr;
    }
    // A whole string of the allocated string sections ("count" as a name).
    char* rodata_string(const char* str) {
        for (unsigned i = 1; i < hdr()->e_shnum; i++) {
            if (!(sec(i)->sh_flags & SHF_ALLOC) || strncmp(secname(i), ".rodata.str", 11) != 0) continue;
            for (unsigned long off = 0; off < sec(i)->sh_size;) {
                char* p = at<char>(i, off);
                if (strcmp(p, str) == 0) return p;
                off += strlen(p) + 1;
            }
        }
        return nullptr;
    }
    char* modinfo(const char* tag) {
        unsigned s = find(".modinfo");
        for (unsigned long off = 0; s && off < sec(s)->sh_size;) {
            char* p = at<char>(s, off);
            if (strncmp(p, tag, strlen(tag)) == 0 && p[strlen(tag)] == '=') return p + strlen(tag) + 1;
            off += strlen(p) + 1;
        }
        return nullptr;
    }
};

// Loads a copy of the first len bytes (the loader takes the copy over).
long load(const ko_image& img, const char* args = "", int flags = 0, unsigned long len = 0) {
    if (!len) len = img.len;
    void* copy = vmalloc(len);
    if (!copy) return -ENOMEM;
    memcpy(copy, img.data, len);
    kernel_ds_scope ds;
    return load_module(copy, len, args, flags);
}

long unload(const char* name) {
    kernel_ds_scope ds;
    return sys_delete_module(name, O_NONBLOCK);
}

bool loaded(const char* name) {
    mutex_guard guard(&module_mutex);
    return find_module(name) != nullptr;
}

// The line of a module in /proc/modules, without the address and after.
bool proc_modules_line(const char* name, char* out, size_t n) {
    static char text[4096];
    if (read_file("/ktmod_proc/modules", text, sizeof text) < 0) return false;
    size_t len = strlen(name);
    for (char* line = text; *line;) {
        char* end = strchr(line, '\n');
        if (!end) break;
        *end = '\0';
        if (strncmp(line, name, len) == 0 && line[len] == ' ') {
            char* addr = strstr(line, " 0x");
            if (addr) *addr = '\0';
            strlcpy(out, line, n);
            return true;
        }
        line = end + 1;
    }
    return false;
}

struct proc_mount {
    proc_mount() {
        ignore_result(sys_mkdir("/ktmod_proc", 0755));
        ignore_result(sys_mount("proc", "/ktmod_proc", "proc", 0, nullptr));
    }
    ~proc_mount() {
        ignore_result(sys_umount("/ktmod_proc", MNT_DETACH));
        ignore_result(sys_rmdir("/ktmod_proc"));
    }
};

}  // namespace

KTEST_SUITE(module_params_deps_unload) {
    kernel_ds_scope ds;
    proc_mount proc;
    sysfs_files sys("/ktmod_sys");
    KT_ASSERT(t, sys.mounted());
    ko_image base, user;
    KT_ASSERT(t, base.read("modtest_base"));
    KT_ASSERT(t, user.read("modtest_user"));

    // The user cannot come before what it imports.
    KT_EXPECT_EQ(t, load(user), -ENOENT);
    KT_EXPECT(t, !loaded("modtest_user"));

    KT_ASSERT(t, load(base, "count=5 label=hello nosuch=1") == 0);
    KT_EXPECT_EQ(t, load(base), -EEXIST);
    char buf[128];
    KT_EXPECT(t, sys.read("module/modtest_base/parameters/count", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "5\n");
    KT_EXPECT(t, sys.read("module/modtest_base/parameters/label", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "hello\n");
    // Mode 0: no file.
    KT_EXPECT_EQ(t, sys.read("module/modtest_base/parameters/verbose", buf, sizeof buf), -ENOENT);
    // Writable parameter, read-only parameter.
    KT_EXPECT_EQ(t, sys.write("module/modtest_base/parameters/count", "9"), 1);
    KT_EXPECT(t, sys.write("module/modtest_base/parameters/label", "x") < 0);
    KT_EXPECT(t, sys.read("module/modtest_base/version", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "1.2\n");
    KT_EXPECT(t, sys.read("module/modtest_base/initstate", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "live\n");
    KT_EXPECT(t, sys.read("module/modtest_base/refcnt", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "0\n");
    KT_EXPECT(t, sys.read("module/modtest_base/taint", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "\n");
    KT_EXPECT(t, sys.read("module/modtest_base/sections/.gnu.linkonce.this_module", buf, sizeof buf) > 0);
    KT_EXPECT(t, sys.read("module/modtest_base/srcversion", buf, sizeof buf) == 25);
    // Note sections, each a file of the section's bytes.
    KT_EXPECT_EQ(t, sys.read("module/modtest_base/notes/.note.modtest", buf, sizeof buf), 24);
    KT_EXPECT_EQ(t, memcmp(buf + 12, "modtest", 8), 0);
    // Any action is consumed; an unknown one sends nothing.
    KT_EXPECT_EQ(t, sys.write("module/modtest_base/uevent", "change"), 6);
    KT_EXPECT_EQ(t, sys.write("module/modtest_base/uevent", "bogus"), 5);
    KT_EXPECT(t, proc_modules_line("modtest_base", buf, sizeof buf));
    KT_EXPECT(t, strstr(buf, " 0 - Live") != nullptr);

    // Its symbols: by address, with the module named, and in the listing
    // with exported ones in upper case.
    {
        auto fn = reinterpret_cast<unsigned long>(__symbol_get("modtest_base_add"));
        KT_ASSERT(t, fn != 0);
        char sym[KSYM_SYMBOL_LEN];
        sprint_symbol(sym, fn + 4);
        KT_EXPECT(t, strncmp(sym, "modtest_base_add+0x4/0x", 23) == 0 && strstr(sym, " [modtest_base]"));
        __symbol_put("modtest_base_add");
        unsigned long value;
        char type, name[KSYM_NAME_LEN], modname[MODULE_NAME_LEN];
        int exported, seen = 0;
        for (unsigned i = 0; module_get_kallsym(i, &value, &type, name, modname, &exported) == 0; i++) {
            if (strcmp(modname, "modtest_base") != 0) continue;
            if (strcmp(name, "modtest_base_add") == 0) seen += KT_EXPECT(t, exported && type == 't' && value == fn);
            if (strstr(name, "modtest_open")) seen += KT_EXPECT(t, !exported && type == 't');
        }
        KT_EXPECT_EQ(t, seen, 2);
        KT_EXPECT(t, read_file("/ktmod_proc/kallsyms", buf, sizeof buf) > 0);
        KT_EXPECT(t, strlen(buf) > 11 && buf[8] == ' ' && buf[10] == ' ');
        // By name: the image falls back to the modules; a module prefix
        // searches that module only.
        struct {
            const char* name;
            unsigned long want;
        } names[] = {
            {"modtest_base_add", fn},
            {"modtest_base:modtest_base_add", fn},
            {"modtest_user:modtest_base_add", 0},
            {"nosuch:modtest_base_add", 0},
            {"modtest_base:printk", 0},
            {"printk", reinterpret_cast<unsigned long>(&printk)},
        };
        for (auto& n : names) KT_EXPECT_EQ(t, kallsyms_lookup_name(n.name), n.want);
        KT_EXPECT_EQ(t, lookup_symbol_name(fn + 4, name), 0);
        KT_EXPECT_STREQ(t, name, "modtest_base_add");
        unsigned long size = 0, offset = 0;
        KT_EXPECT_EQ(t, lookup_symbol_attrs(fn + 4, &size, &offset, modname, name), 0);
        KT_EXPECT(t, offset == 4 && size > 4 && !strcmp(modname, "modtest_base") && !strcmp(name, "modtest_base_add"));
        KT_EXPECT_EQ(t, lookup_symbol_attrs(reinterpret_cast<unsigned long>(&printk), &size, &offset, modname, name), 0);
        KT_EXPECT(t, offset == 0 && modname[0] == '\0' && !strcmp(name, "printk"));
        KT_EXPECT_EQ(t, lookup_symbol_name(reinterpret_cast<unsigned long>(buf), name), -ERANGE);
        // The walk sees the image first, then the module's symbol, and
        // stops at the first non-zero answer.
        struct walk {
            unsigned long fn;
            int image, seen;
        } w = {fn, 0, 0};
        int r = kallsyms_on_each_symbol(
            [](void* data, const char* sym, module* mod, unsigned long addr) {
                auto* w = static_cast<walk*>(data);
                if (!mod) {
                    w->image++;
                    return 0;
                }
                if (addr != w->fn || strcmp(sym, "modtest_base_add") || strcmp(mod->name, "modtest_base")) return 0;
                w->seen++;
                return 42;
            },
            &w);
        KT_EXPECT(t, r == 42 && w.seen == 1 && w.image > 1000);
    }

    // The user resolves base's exports; base now has a holder and a user.
    KT_ASSERT(t, load(user) == 0);
    // The user's import of base's function is undefined in its table.
    KT_EXPECT_EQ(t, kallsyms_lookup_name("modtest_user:modtest_base_add"), 0ul);
    auto* calls = static_cast<int*>(__symbol_get("modtest_base_calls"));
    KT_ASSERT(t, calls != nullptr);
    KT_EXPECT_EQ(t, *calls, 1);
    __symbol_put("modtest_base_calls");
    KT_EXPECT(t, sys.read("module/modtest_base/holders/modtest_user/initstate", buf, sizeof buf) > 0);
    KT_EXPECT(t, proc_modules_line("modtest_base", buf, sizeof buf));
    // The user's usage record holds one reference on base.
    KT_EXPECT(t, strstr(buf, " 1 modtest_user, Live") != nullptr);
    KT_EXPECT(t, proc_modules_line("modtest_user", buf, sizeof buf));
    KT_EXPECT(t, strstr(buf, " 0 - Live") != nullptr);

    // Unload order: not the used one first, even with no reference held.
    KT_EXPECT_EQ(t, unload("modtest_base"), -EWOULDBLOCK);
    KT_EXPECT(t, loaded("modtest_base"));

    // A device file of base held open keeps it loaded (once its user is gone).
    KT_EXPECT_EQ(t, unload("modtest_user"), 0);
    KT_EXPECT_EQ(t, sys.read("module/modtest_base/holders/modtest_user/initstate", buf, sizeof buf), -ENOENT);
    ignore_result(sys_mknod("/ktmod_dev", S_IFCHR | 0600, new_encode_dev(MKDEV(10, 253))));
    long fd = sys_open("/ktmod_dev", O_RDONLY, 0);
    KT_EXPECT(t, fd >= 0);
    KT_EXPECT(t, sys.read("module/modtest_base/refcnt", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "1\n");
    KT_EXPECT_EQ(t, unload("modtest_base"), -EWOULDBLOCK);
    KT_EXPECT(t, sys.read("module/modtest_base/refcnt", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "1\n");
    if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, unload("modtest_base"), 0);
    KT_EXPECT(t, !loaded("modtest_base"));
    KT_EXPECT_EQ(t, sys.read("module/modtest_base/initstate", buf, sizeof buf), -ENOENT);
    KT_EXPECT(t, !proc_modules_line("modtest_base", buf, sizeof buf));
    KT_EXPECT_EQ(t, unload("modtest_base"), -ENOENT);
    ignore_result(sys_unlink("/ktmod_dev"));

    // Loaded again after an unload: a fresh record and fresh parameters.
    KT_ASSERT(t, load(base) == 0);
    KT_EXPECT(t, sys.read("module/modtest_base/parameters/count", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "7\n");
    KT_EXPECT_EQ(t, unload("modtest_base"), 0);
}

KTEST_SUITE(module_permanent) {
    proc_mount proc;
    ko_image perm;
    KT_ASSERT(t, perm.read("modtest_perm"));
    if (!loaded("modtest_perm")) KT_ASSERT(t, load(perm) == 0);
    char buf[128];
    KT_EXPECT(t, proc_modules_line("modtest_perm", buf, sizeof buf));
    KT_EXPECT(t, strstr(buf, " 0 [permanent], Live") != nullptr);
    KT_EXPECT_EQ(t, unload("modtest_perm"), -EBUSY);
    {
        kernel_ds_scope ds;
        sysfs_files sys("/ktmod_sys");
        char buf[64];
        KT_EXPECT(t, sys.read("module/modtest_perm/initstate", buf, sizeof buf) > 0);
        KT_EXPECT_EQ(t, sys.read("module/modtest_perm/notes", buf, sizeof buf), -ENOENT);
        KT_EXPECT_EQ(t, sys.read("module/modtest_perm/version", buf, sizeof buf), -ENOENT);
    }
    KT_EXPECT(t, loaded("modtest_perm"));
}

namespace {

using mutation = void (*)(ko_image& img, unsigned long* len);

struct corrupt_case {
    const char* what;
    mutation mutate;
    long error;
};

const corrupt_case corrupt_cases[] = {
    {"shorter than a header", [](ko_image&, unsigned long* len) { *len = 40; }, -ENOEXEC},
    {"truncated", [](ko_image& m, unsigned long* len) { *len = m.hdr()->e_shoff + m.hdr()->e_shnum * 40 - 1; },
     -ENOEXEC},
    {"sections cut off",
     [](ko_image& m, unsigned long*) { m.sec(m.find(".text"))->sh_offset = static_cast<u32>(m.len - 4); }, -ENOEXEC},
    {"section size wraps", [](ko_image& m, unsigned long*) { m.sec(m.find(".text"))->sh_size = 0xfffffff0u; },
     -ENOEXEC},
    {"bad magic", [](ko_image& m, unsigned long*) { m.hdr()->e_ident[1] = 'X'; }, -ENOEXEC},
    {"not relocatable", [](ko_image& m, unsigned long*) { m.hdr()->e_type = ET_EXEC; }, -ENOEXEC},
    {"other machine", [](ko_image& m, unsigned long*) { m.hdr()->e_machine = 62; }, -ENOEXEC},
    {"64-bit FP", [](ko_image& m, unsigned long*) { m.hdr()->e_flags |= EF_MIPS_FP64; }, -ENOEXEC},
    {"section headers past the end", [](ko_image& m, unsigned long*) { m.hdr()->e_shoff = 0xfffffff0u; },
     -ENOEXEC},
    {"section headers misaligned", [](ko_image& m, unsigned long*) { m.hdr()->e_shoff += 2; }, -ENOEXEC},
    {"header entry size", [](ko_image& m, unsigned long*) { m.hdr()->e_shentsize = 32; }, -ENOEXEC},
    {"name table index", [](ko_image& m, unsigned long*) { m.hdr()->e_shstrndx = m.hdr()->e_shnum; }, -ENOEXEC},
    {"section name offset", [](ko_image& m, unsigned long*) { m.sec(m.find(".gnu.linkonce.this_module"))->sh_name = 0x7fffffff; },
     -ENOEXEC},
    // Names of sections only the architecture's code looks up.
    {"note name offset", [](ko_image& m, unsigned long*) { m.sec(m.find(".note.modtest"))->sh_name = 0x7fffffff; },
     -ENOEXEC},
    {"note name at the table's end",
     [](ko_image& m, unsigned long*) { m.sec(m.find(".note.modtest"))->sh_name = m.sec(m.hdr()->e_shstrndx)->sh_size; },
     -ENOEXEC},
    {"exception table of part rows",
     [](ko_image& m, unsigned long*) {
         unsigned s = m.find(".note.modtest");
         strcpy(const_cast<char*>(m.secname(s)), "__dbe_table");
         m.sec(s)->sh_size -= 2;
     },
     -ENOEXEC},
    {"exception table not loaded",
     [](ko_image& m, unsigned long*) {
         unsigned s = m.find(".note.modtest");
         strcpy(const_cast<char*>(m.secname(s)), "__dbe_table");
         m.sec(s)->sh_flags &= ~SHF_ALLOC;
     },
     -ENOEXEC},
    {"no record section",
     [](ko_image& m, unsigned long*) { const_cast<char*>(m.secname(m.find(".gnu.linkonce.this_module")))[1] = 'x'; },
     -ENOEXEC},
    {"record size", [](ko_image& m, unsigned long*) { m.sec(m.find(".gnu.linkonce.this_module"))->sh_size -= 4; },
     -ENOEXEC},
    {"no symbol table", [](ko_image& m, unsigned long*) { m.sec(m.symtab())->sh_type = SHT_PROGBITS; }, -ENOEXEC},
    {"symbol names elsewhere", [](ko_image& m, unsigned long*) { m.sec(m.symtab())->sh_link = 0xffff; }, -ENOEXEC},
    {"symbol name offset",
     [](ko_image& m, unsigned long*) { m.at<elf32_sym>(m.symtab(), sizeof(elf32_sym))->st_name = 0x7fffffff; },
     -ENOEXEC},
    {"symbol section index",
     [](ko_image& m, unsigned long*) {
         auto* syms = m.at<elf32_sym>(m.symtab());
         for (unsigned i = 1; i < m.sec(m.symtab())->sh_size / sizeof(elf32_sym); i++)
             if (syms[i].st_shndx && syms[i].st_shndx < SHN_LORESERVE) {
                 syms[i].st_shndx = 0xfeff;
                 break;
             }
     },
     -ENOEXEC},
    {"record misaligned", [](ko_image& m, unsigned long*) { m.sec(m.find(".gnu.linkonce.this_module"))->sh_addralign = 1; },
     -ENOEXEC},
    {"alignment not a power of two", [](ko_image& m, unsigned long*) { m.sec(m.find(".text"))->sh_addralign = 12; },
     -ENOEXEC},
    {"relocation past its section", [](ko_image& m, unsigned long*) { m.first_rel(2)->r_offset = 0x7ffffff0; },
     -ENOEXEC},
    {"relocation at the section's last bytes",
     [](ko_image& m, unsigned long*) {
         elf32_rel* r = m.first_rel(2);
         unsigned rs = m.first_rel_section();
         r->r_offset = m.sec(m.sec(rs)->sh_info)->sh_size - 2;
     },
     -ENOEXEC},
    {"relocation symbol index", [](ko_image& m, unsigned long*) { m.first_rel(2)->r_info |= 0xffff00u; }, -ENOEXEC},
    {"relocation type without handler", [](ko_image& m, unsigned long*) { m.first_rel(2)->r_info = (m.first_rel(2)->r_info & ~0xffu) | 3; },
     -ENOEXEC},
    {"RELA relocations", [](ko_image& m, unsigned long*) { m.sec(m.first_rel_section())->sh_type = SHT_RELA; }, -ENOEXEC},
    {"HI16 without LO16",
     [](ko_image& m, unsigned long*) {
         // Every LO16 of the object becomes NONE: the HI16s stay pending.
         while (elf32_rel* r = m.first_rel(6)) r->r_info &= ~0xffu;
     },
     -ENOEXEC},
    {"unresolved symbol", [](ko_image& m, unsigned long*) { m.undefined_name("misc_register")[0] = 'X'; }, -ENOENT},
    // The loader owns the record's per-CPU fields: what the object left in
    // them is never freed or copied to.
    {"record with a per-CPU area",
     [](ko_image& m, unsigned long*) {
         auto* rec = m.at<module>(m.find(".gnu.linkonce.this_module"));
         rec->percpu_area = reinterpret_cast<void*>(0x80001000);
         rec->percpu_bytes = 4096;
         m.undefined_name("misc_register")[0] = 'X';
     },
     -ENOENT},
    {"import CRC", [](ko_image& m, unsigned long*) { m.version_of("printk")->crc ^= 1; }, -EINVAL},
    {"no version for an import", [](ko_image& m, unsigned long*) { m.version_of("printk")->name[0] = 'X'; }, -EINVAL},
    {"record layout CRC", [](ko_image& m, unsigned long*) { m.version_of("module_layout")->crc ^= 1; }, -ENOEXEC},
    {"versions table size", [](ko_image& m, unsigned long*) { m.sec(m.find("__versions"))->sh_size -= 1; }, -ENOEXEC},
    {"vermagic", [](ko_image& m, unsigned long*) { m.modinfo("vermagic")[6] = 'X'; }, -ENOEXEC},
    // Parameters whose files could not be told apart or named at all.
    {"parameter names empty",
     [](ko_image& m, unsigned long*) {
         static constexpr const char* names[] = {"count", "label", "verbose"};
         for (const char* n : names) m.rodata_string(n)[0] = 0;
     },
     -EINVAL},
    {"one parameter name empty", [](ko_image& m, unsigned long*) { m.rodata_string("label")[0] = 0; }, -EINVAL},
    {"parameter name with a slash", [](ko_image& m, unsigned long*) { m.rodata_string("count")[2] = '/'; }, -EINVAL},
    {"modinfo unterminated",
     [](ko_image& m, unsigned long*) {
         unsigned s = m.find(".modinfo");
         *m.at<char>(s, m.sec(s)->sh_size - 1) = 'x';
     },
     -ENOEXEC},
};

}  // namespace

KTEST_SUITE(module_corrupt_objects) {
    ko_image base;
    KT_ASSERT(t, base.read("modtest_base"));
    KT_ASSERT(t, base.first_rel(2) && base.first_rel(5) && base.first_rel(6) && base.version_of("printk"));
    KT_ASSERT(t, base.rodata_string("count") && base.rodata_string("label") && base.rodata_string("verbose"));
    unsigned long taint = get_taint();
    for (const corrupt_case& c : corrupt_cases) {
        ko_image copy;
        copy.len = base.len;
        copy.data = static_cast<char*>(vmalloc(base.len));
        KT_ASSERT(t, copy.data);
        memcpy(copy.data, base.data, base.len);
        unsigned long len = base.len;
        c.mutate(copy, &len);
        long r = load(copy, "", 0, len);
        if (!KT_EXPECT_EQ(t, r, c.error)) printk(KERN_ERR "ktest: corrupt object case: %s\n", c.what);
        KT_EXPECT(t, !loaded("modtest_base"));
        if (r == 0) ignore_result(unload("modtest_base"));
    }
    // Refused objects taint nothing, and the good object loads after them.
    KT_EXPECT_EQ(t, get_taint(), taint);
    KT_EXPECT_EQ(t, load(base), 0);
    KT_EXPECT_EQ(t, unload("modtest_base"), 0);
}

// Names the assembler gives to local labels and mapping symbols never name
// an address; other names starting with the same characters do.
KTEST_SUITE(module_symbol_names_skipped) {
    static const struct {
        const char* name;
        bool shown;
    } cases[] = {
        {"$", true}, {"$a", false}, {"$d.1", false}, {"$ab", true}, {"$q", true}, {".Lx", false}, {".x", true},
    };
    for (const auto& c : cases) {
        ko_image img;
        KT_ASSERT(t, img.read("modtest_base"));
        // The symbol table's name of the function (its export keeps its own).
        char* name = nullptr;
        unsigned st = img.symtab();
        auto* syms = img.at<elf32_sym>(st);
        for (unsigned i = 1; !name && i < img.sec(st)->sh_size / sizeof(elf32_sym); i++) {
            char* n = img.at<char>(img.sec(st)->sh_link, syms[i].st_name);
            if (syms[i].st_shndx != SHN_UNDEF && strcmp(n, "modtest_base_add") == 0) name = n;
        }
        KT_ASSERT(t, name);
        strcpy(name, c.name);
        KT_ASSERT(t, load(img) == 0);
        auto fn = reinterpret_cast<unsigned long>(__symbol_get("modtest_base_add"));
        char found[KSYM_NAME_LEN] = "";
        bool named = fn && lookup_symbol_name(fn + 4, found) == 0 && strcmp(found, c.name) == 0;
        if (!KT_EXPECT_EQ(t, named, c.shown)) printk(KERN_ERR "ktest: symbol name case: %s (%s)\n", c.name, found);
        if (fn) __symbol_put("modtest_base_add");
        KT_EXPECT_EQ(t, unload("modtest_base"), 0);
    }
}

KTEST_SUITE(module_forced_loads) {
    kernel_ds_scope ds;
    sysfs_files sys("/ktmod_sys");
    // Without "__versions" a module loads forced, tainting the kernel once,
    // named by the first symbol checked.
    ko_image unversioned;
    KT_ASSERT(t, unversioned.read("modtest_base"));
    const_cast<char*>(unversioned.secname(unversioned.find("__versions")))[2] = 'X';
    int tainted_before = log_count("modtest_base: module_layout: kernel tainted.");
    KT_ASSERT(t, load(unversioned) == 0);
    KT_EXPECT_EQ(t, log_count("modtest_base: module_layout: kernel tainted."), tainted_before + 1);
    KT_EXPECT(t, test_taint(TAINT_FORCED_MODULE));
    KT_EXPECT_EQ(t, unload("modtest_base"), 0);

    ko_image base;
    KT_ASSERT(t, base.read("modtest_base"));
    // Another release's vermagic loads only when told to ignore it, forced.
    base.modinfo("vermagic")[6] = 'X';
    KT_EXPECT_EQ(t, load(base), -ENOEXEC);
    KT_ASSERT(t, load(base, "", MODULE_INIT_IGNORE_VERMAGIC) == 0);
    char buf[32];
    KT_EXPECT(t, sys.read("module/modtest_base/taint", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "F\n");
    KT_EXPECT(t, test_taint(TAINT_FORCED_MODULE));
    KT_EXPECT_EQ(t, unload("modtest_base"), 0);

    // Ignoring versions: a wrong import CRC no longer matters.
    ko_image again;
    KT_ASSERT(t, again.read("modtest_base"));
    again.version_of("printk")->crc ^= 1;
    KT_EXPECT_EQ(t, load(again), -EINVAL);
    KT_ASSERT(t, load(again, "", MODULE_INIT_IGNORE_MODVERSIONS) == 0);
    KT_EXPECT_EQ(t, unload("modtest_base"), 0);
}

// A load waits for asynchronous work only when the module's init started
// some: work the loader's caller queued earlier is not the module's.
struct async_gate {
    completion release;
    bool ran = false;
};

void gated_async(void* data, async_seq) {
    auto* g = static_cast<async_gate*>(data);
    wait_for_completion_timeout(&g->release, 5 * HZ);
    write_once(g->ran, true);
}

KTEST_SUITE(module_init_async_wait) {
    ko_image base;
    KT_ASSERT(t, base.read("modtest_base"));
    async_gate gate;
    init_completion(&gate.release);
    async_schedule(gated_async, &gate);
    KT_EXPECT_EQ(t, load(base), 0);
    KT_EXPECT(t, !read_once(gate.ran));
    complete(&gate.release);
    async_synchronize_full();
    KT_EXPECT(t, gate.ran);
    KT_EXPECT_EQ(t, unload("modtest_base"), 0);
}

// Load time of a module of about 100 KiB in simulator instructions (twice
// the CP0 Count delta), from the object in memory to its init's return, and
// its unload; the fewest of four rounds.
KTEST_LONG_SUITE(bench_module_load) {
    ko_image big;
    KT_ASSERT(t, big.read("modtest_big"));
    unsigned core = 0, load_n = ~0u, unload_n = ~0u;
    for (int i = 0; i < 4; i++) {
        void* copy = vmalloc(big.len);
        KT_ASSERT(t, copy);
        memcpy(copy, big.data, big.len);
        long r;
        u32 start = static_cast<u32>(get_cycles());
        {
            kernel_ds_scope ds;
            r = load_module(copy, big.len, "", 0);
        }
        u32 mid = static_cast<u32>(get_cycles());
        KT_ASSERT(t, r == 0);
        {
            mutex_guard guard(&module_mutex);
            if (module* m = find_module("modtest_big")) core = m->core_bytes;
        }
        u32 start_unload = static_cast<u32>(get_cycles());
        KT_EXPECT_EQ(t, unload("modtest_big"), 0);
        u32 stop = static_cast<u32>(get_cycles());
        load_n = min(load_n, 2 * (mid - start));
        unload_n = min(unload_n, 2 * (stop - start_unload));
    }
    // Count ticks at half the CPU clock: the same in virtual microseconds.
    const unsigned per_us = mips_hpt_frequency / 1000000 * 2;
    printk(KERN_INFO "bench: module load of a %lu-byte object (%u bytes of core): %u instructions (%u us); "
           "unload %u (%u us)\n",
           big.len, core, load_n, load_n / per_us, unload_n, unload_n / per_us);
}

// As uid 1000 without capabilities: every call is refused with EPERM before
// it looks at its arguments, and nothing is loaded or unloaded.
KTEST_SUITE(module_calls_unprivileged) {
    ko_image perm;
    KT_ASSERT(t, perm.read("modtest_perm"));
    if (!loaded("modtest_perm")) KT_ASSERT(t, load(perm) == 0);
    cred* c = prepare_creds();
    KT_ASSERT(t, c);
    c->uid = c->euid = c->suid = c->fsuid = 1000;
    c->gid = c->egid = c->sgid = c->fsgid = 1000;
    c->cap_effective = c->cap_permitted = kernel_cap_t{};
    const cred* old = override_creds(c);
    {
        kernel_ds_scope ds;
        long fd = sys_open("/lib/modules/4.0.1/modtest_base.ko", O_RDONLY, 0);
        KT_EXPECT(t, fd >= 0);
        KT_EXPECT_EQ(t, sys_init_module(perm.data, perm.len, ""), -EPERM);
        KT_EXPECT_EQ(t, sys_init_module(nullptr, 0xffffffff, nullptr), -EPERM);
        KT_EXPECT_EQ(t, sys_finit_module(static_cast<int>(fd), "", 0), -EPERM);
        KT_EXPECT_EQ(t, sys_finit_module(-1, nullptr, -1), -EPERM);
        KT_EXPECT_EQ(t, sys_delete_module("modtest_perm", 0), -EPERM);
        KT_EXPECT_EQ(t, sys_delete_module(nullptr, 0), -EPERM);
        if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    revert_creds(old);
    put_cred(c);
    KT_EXPECT(t, !loaded("modtest_base"));
    KT_EXPECT(t, loaded("modtest_perm"));
}

// The system calls' own checks, as root.
KTEST_SUITE(module_syscall_arguments) {
    kernel_ds_scope ds;
    long fd = sys_open("/lib/modules/4.0.1/modtest_base.ko", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_finit_module(static_cast<int>(fd), "", 4), -EINVAL);
    KT_EXPECT_EQ(t, sys_finit_module(9999, "", 0), -ENOEXEC);
    KT_EXPECT_EQ(t, sys_init_module(nullptr, 10, ""), -ENOEXEC);
    // A user pointer that faults (a kernel address is outside user space).
    {
        mm_segment_t saved = get_fs();
        set_fs(USER_DS);
        KT_EXPECT_EQ(t, sys_init_module(reinterpret_cast<void*>(0x80001000), 4096, ""), -EFAULT);
        KT_EXPECT_EQ(t, sys_delete_module(reinterpret_cast<const char*>(0x80001000), 0), -EFAULT);
        set_fs(saved);
    }
    KT_EXPECT_EQ(t, sys_finit_module(static_cast<int>(fd), "count=3", 0), 0);
    KT_EXPECT(t, loaded("modtest_base"));
    KT_EXPECT_EQ(t, sys_delete_module("modtest_base", 0), 0);
    // A bad parameter value fails the load and leaves nothing behind.
    KT_EXPECT_EQ(t, sys_finit_module(static_cast<int>(fd), "count=notanumber", 0), -EINVAL);
    KT_EXPECT(t, !loaded("modtest_base"));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    // A name longer than a module name is cut, not overrun.
    char longname[200];
    memset(longname, 'a', sizeof longname - 1);
    longname[sizeof longname - 1] = '\0';
    KT_EXPECT_EQ(t, sys_delete_module(longname, 0), -ENOENT);
}

namespace {

struct race_arg {
    const ko_image* base;
    const ko_image* user;
    unsigned rounds;
    unsigned loads, unloads;
    completion done;
};

// Loads and unloads both test modules in a loop; every result is one the
// calls may give while another CPU does the same.
int race_thread(void* p) {
    auto* a = static_cast<race_arg*>(p);
    for (unsigned i = 0; i < a->rounds; i++) {
        long r = load(*a->base);
        if (r == 0) a->loads++;
        if (r && r != -EEXIST) printk(KERN_ERR "ktest: racing load of base: %ld\n", r);
        r = load(*a->user);
        if (r == 0) a->loads++;
        if (r && r != -EEXIST && r != -ENOENT) printk(KERN_ERR "ktest: racing load of user: %ld\n", r);
        r = unload("modtest_user");
        if (r == 0) a->unloads++;
        if (r && r != -ENOENT && r != -EBUSY) printk(KERN_ERR "ktest: racing unload of user: %ld\n", r);
        r = unload("modtest_base");
        if (r == 0) a->unloads++;
        if (r && r != -ENOENT && r != -EBUSY && r != -EWOULDBLOCK)
            printk(KERN_ERR "ktest: racing unload of base: %ld\n", r);
    }
    complete(&a->done);
    return 0;
}

}  // namespace

// Loads and unloads racing on both CPUs: every load is matched by an unload
// once both stop, and the module list ends empty of them.
KTEST_SUITE(module_load_unload_race) {
    ko_image base, user;
    KT_ASSERT(t, base.read("modtest_base"));
    KT_ASSERT(t, user.read("modtest_user"));
    int errors = log_count("ktest: racing");
    race_arg args[2];
    for (unsigned cpu = 0; cpu < 2; cpu++) {
        race_arg& a = args[cpu];
        a.base = &base;
        a.user = &user;
        a.rounds = 12;
        a.loads = a.unloads = 0;
        init_completion(&a.done);
        task_struct* k = kthread_create(race_thread, &a, "modrace/%u", cpu);
        KT_ASSERT(t, !IS_ERR(k));
        kthread_bind(k, cpu);
        wake_up_process(k);
    }
    for (race_arg& a : args) wait_for_completion(&a.done);
    unsigned loads = args[0].loads + args[1].loads, unloads = args[0].unloads + args[1].unloads;
    unloads += unload("modtest_user") == 0;
    unloads += unload("modtest_base") == 0;
    KT_EXPECT(t, loads >= 2);
    KT_EXPECT_EQ(t, loads, unloads);
    KT_EXPECT(t, !loaded("modtest_user"));
    KT_EXPECT(t, !loaded("modtest_base"));
    KT_EXPECT_EQ(t, log_count("ktest: racing"), errors);
}

// busybox's module tools on the root tree's modules, and a module request
// from the kernel through the user-mode helper and modprobe.
KTEST_SUITE(module_busybox_tools) {
    using namespace ktest_programs;
    const char* insmod[] = {"insmod", "/lib/modules/4.0.1/modtest_base.ko", "count=3", nullptr};
    const char* lsmod[] = {"lsmod", nullptr};
    const char* rmmod_user[] = {"rmmod", "modtest_user", nullptr};
    const char* rmmod_base[] = {"rmmod", "modtest_base", nullptr};
    const char* modprobe_user[] = {"modprobe", "modtest_user", nullptr};
    // lsmod reads /proc/modules; rmmod reports a refusal but exits 0.
    kernel_ds_scope ds;
    ignore_result(sys_mkdir("/proc", 0555));
    bool proc = sys_mount("proc", "/proc", "proc", 0, nullptr) == 0;
    KT_EXPECT_EQ(t, run("/bin/busybox", insmod), exited(0));
    KT_EXPECT(t, loaded("modtest_base"));
    KT_EXPECT_EQ(t, run("/bin/busybox", lsmod), exited(0));
    KT_EXPECT_EQ(t, run("/bin/busybox", rmmod_base), exited(0));
    KT_EXPECT(t, !loaded("modtest_base"));

    // modprobe loads what a module depends on first.
    KT_EXPECT_EQ(t, run("/bin/busybox", modprobe_user), exited(0));
    KT_EXPECT(t, loaded("modtest_user"));
    KT_EXPECT(t, loaded("modtest_base"));
    ignore_result(run("/bin/busybox", rmmod_base));
    KT_EXPECT(t, loaded("modtest_base"));
    KT_EXPECT_EQ(t, run("/bin/busybox", rmmod_user), exited(0));
    KT_EXPECT_EQ(t, run("/bin/busybox", rmmod_base), exited(0));

    // The kernel asks for a module by name: modprobe_path runs.
    char saved[KMOD_PATH_LEN];
    strlcpy(saved, modprobe_path, sizeof saved);
    strlcpy(modprobe_path, "/sbin/modprobe", sizeof modprobe_path);
    KT_EXPECT_EQ(t, request_module("modtest_user"), 0);
    strlcpy(modprobe_path, saved, sizeof modprobe_path);
    KT_EXPECT(t, loaded("modtest_user"));
    KT_EXPECT_EQ(t, unload("modtest_user"), 0);
    KT_EXPECT_EQ(t, unload("modtest_base"), 0);
    if (proc) ignore_result(sys_umount("/proc", MNT_DETACH));
}
