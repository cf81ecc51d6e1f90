/* Mutated module files loaded as root, from real modules: the ELF header,
 * every field of the section headers (a relocation table's target may
 * become another section that has one), the symbol table's entries (a
 * symbol may move to a section that is not loaded), the relocations'
 * offsets, symbol indices and types, the string tables, the module
 * information and version records, the module record's own section, and
 * the name pointers of the export and parameter tables, each set to a value
 * the loader must weigh (off by one, past the end, the extremes, any word),
 * one to three at a time, and now and then the file cut short. A mutant
 * that loads is unloaded at once.
 *
 *   mod_fuzz fuzz MUTANTS SEED FILE.ko...   three passes of MUTANTS each;
 *                                           kernel memory may not grow over
 *                                           both the second and the third
 *   mod_fuzz cycles N FILE.ko...            N loads and unloads of each,
 *                                           nor over both halves of these
 *
 * Before the mutants, the files the fuzzer found faults with, made from
 * the first module. Prints the outcome counts, mutants per second and
 * "mod fuzz: N checks, M failed". */
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "check.h"
#include "fuzz.h"

/* What a field may become. A loader can only weigh the file's shape:
 * a value that still names something inside the file (another symbol, an
 * offset in the section, a bigger section) changes the module's code or
 * data rather than its shape, so those fields get only values outside
 * what the file holds. */
enum { ANY, OUTSIDE, SHNDX, RTYPE, SECIDX };
struct field {
	uint32_t off;
	uint8_t width; /* 1, 2 or 4 bytes */
	uint8_t cls;
};

struct image {
	const char *path;
	uint8_t *data;
	size_t len;
	char name[56]; /* the module's own name, for its unload */
	uint32_t name_off; /* where the file holds it */
	/* The places a mutation may hit, by kind: header, section headers,
	 * symbols, relocations, string bytes, module information. */
	struct field *f[6];
	unsigned n[6];
	/* Sections that are not loaded. */
	uint16_t unkept[16];
	unsigned nunkept;
	/* Sections that have a relocation table. */
	uint16_t reltargets[16];
	unsigned nreltargets;
};
enum { HDR, SHDR, SYM, REL, STR, INFO };
static const char *const kind_names[] = {"header", "section", "symbol", "relocation", "string", "info"};

static void add_as(struct image *im, int kind, uint32_t off, int width, int cls)
{
	if (off + width > im->len)
		return;
	im->f[kind] = realloc(im->f[kind], (im->n[kind] + 1) * sizeof(struct field));
	im->f[kind][im->n[kind]++] = (struct field){off, (uint8_t)width, (uint8_t)cls};
}
static void add(struct image *im, int kind, uint32_t off, int width) { add_as(im, kind, off, width, ANY); }

static int load_file(struct image *im, const char *path)
{
	memset(im, 0, sizeof *im);
	im->path = path;
	int fd = open(path, O_RDONLY);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) || st.st_size < (off_t)sizeof(Elf32_Ehdr))
		return -1;
	im->len = st.st_size;
	im->data = malloc(im->len);
	if (read(fd, im->data, im->len) != (ssize_t)im->len)
		return -1;
	close(fd);
	const Elf32_Ehdr *eh = (const Elf32_Ehdr *)im->data;
	if (memcmp(eh->e_ident, ELFMAG, SELFMAG) || eh->e_shoff + (size_t)eh->e_shnum * sizeof(Elf32_Shdr) > im->len)
		return -1;
	static const uint8_t hdr_fields[][2] = {
		{EI_CLASS, 1}, {EI_DATA, 1}, {16, 2}, {18, 2}, {20, 4}, {24, 4}, {28, 4}, {32, 4},
		{36, 4}, {40, 2}, {42, 2}, {44, 2}, {46, 2}, {48, 2}, {50, 2},
	};
	for (unsigned i = 0; i < sizeof hdr_fields / sizeof hdr_fields[0]; i++)
		add(im, HDR, hdr_fields[i][0], hdr_fields[i][1]);
	const Elf32_Shdr *sh = (const Elf32_Shdr *)(im->data + eh->e_shoff);
	const char *shstr = eh->e_shstrndx < eh->e_shnum ? (const char *)im->data + sh[eh->e_shstrndx].sh_offset : "";
	for (unsigned i = 0; i < eh->e_shnum; i++) {
		uint32_t at = eh->e_shoff + i * sizeof(Elf32_Shdr);
		/* Name, address, offset, size, link, info, alignment and entry
		 * size; not the type nor the flags, which say what the section
		 * is (an unknown type is skipped, as it must be). */
		static const int8_t cls[10] = {ANY, -1, -1, ANY, OUTSIDE, OUTSIDE, ANY, OUTSIDE, OUTSIDE, ANY};
		for (unsigned w = 0; w < 10; w++)
			if (cls[w] >= 0)
				add_as(im, SHDR, at + 4 * w, 4, cls[w]);
		const Elf32_Shdr *s = &sh[i];
		if (s->sh_type == SHT_NOBITS || s->sh_offset + s->sh_size > im->len)
			continue;
		const char *name = shstr + s->sh_name;
		/* Not those the loader drops by name: a mutated name keeps
		 * them, and a symbol moved there is then just misplaced. */
		if (i && !(s->sh_flags & SHF_ALLOC) && im->nunkept < 16)
			im->unkept[im->nunkept++] = i;
		if (s->sh_type == SHT_REL && s->sh_info < eh->e_shnum && im->nreltargets < 16) {
			/* The section it is for may become another that has a
			 * table: one moved to a section without one leaves
			 * code unrelocated, which no loader can tell. */
			im->reltargets[im->nreltargets++] = s->sh_info;
			add_as(im, SHDR, at + 28, 2, SECIDX);
		}
		if (s->sh_type == SHT_SYMTAB) {
			for (uint32_t o = s->sh_offset; o + sizeof(Elf32_Sym) <= s->sh_offset + s->sh_size; o += sizeof(Elf32_Sym)) {
				add_as(im, SYM, o, 4, OUTSIDE);	 /* st_name */
				add_as(im, SYM, o + 4, 4, OUTSIDE); /* st_value */
				add(im, SYM, o + 12, 1);		 /* st_info */
				add_as(im, SYM, o + 14, 2, SHNDX); /* st_shndx */
			}
		} else if (s->sh_type == SHT_REL || s->sh_type == SHT_RELA) {
			size_t ent = s->sh_type == SHT_REL ? sizeof(Elf32_Rel) : sizeof(Elf32_Rela);
			for (uint32_t o = s->sh_offset; o + ent <= s->sh_offset + s->sh_size; o += ent) {
				add_as(im, REL, o, 4, OUTSIDE);	   /* r_offset */
				add_as(im, REL, o + 4, 1, RTYPE);  /* r_info: type */
				add_as(im, REL, o + 5, 3, OUTSIDE); /* r_info: symbol index */
			}
		} else if (s->sh_type == SHT_STRTAB) {
			for (uint32_t o = s->sh_offset; o < s->sh_offset + s->sh_size; o++)
				if (!im->data[o] || o % 7 == 0)
					add(im, STR, o, 1);
		} else if (!strcmp(name, ".modinfo")) {
			for (uint32_t o = s->sh_offset; o < s->sh_offset + s->sh_size; o++)
				if (!im->data[o] || im->data[o] == '=' || o % 5 == 0)
					add(im, INFO, o, 1);
		} else if (!strcmp(name, "__ksymtab") || !strcmp(name, "__param")) {
			/* The name pointers: an export's second word, a
			 * parameter's first. */
			unsigned row = name[2] == 'k' ? 8 : 16, at_name = name[2] == 'k' ? 4 : 0;
			for (uint32_t o = s->sh_offset; o + row <= s->sh_offset + s->sh_size; o += row)
				add_as(im, INFO, o + at_name, 4, OUTSIDE);
		} else if (!strcmp(name, "__versions")) { /* CRCs and names */
			for (uint32_t o = s->sh_offset; o < s->sh_offset + s->sh_size; o++)
				add(im, INFO, o, (o & 3) ? 1 : 4);
		} else if (!strcmp(name, ".gnu.linkonce.this_module") && s->sh_size > 12 + 56) {
			/* Of the module's own record only the name: the rest is
			 * its code's addresses and what the loader fills in. */
			for (uint32_t o = 12; o < 12 + 56; o++)
				add(im, INFO, s->sh_offset + o, 1);
			snprintf(im->name, sizeof im->name, "%s", (const char *)im->data + s->sh_offset + 12);
			im->name_off = s->sh_offset + 12;
		}
	}
	return im->name[0] ? 0 : -1;
}

static uint32_t get(const uint8_t *p, int w)
{
	uint32_t v = 0;
	for (int i = w; i-- > 0;)
		v = v << 8 | p[i];
	return v;
}
static void put(uint8_t *p, int w, uint32_t v)
{
	for (int i = 0; i < w; i++)
		p[i] = v >> 8 * i;
}

/* A value the loader must weigh, near the field's own or the file's. */
static uint32_t mutant_value(uint32_t *rng, const struct field *f, uint32_t real, size_t len, const struct image *im)
{
	static const uint8_t known_types[] = {0, 2, 4, 5, 6};
	unsigned shnum = ((const Elf32_Ehdr *)im->data)->e_shnum;
	switch (f->cls) {
	case SHNDX: {
		static const uint16_t special[] = {0xfff2, 0xff00, 0xffff, 0xfff0};
		switch (fz_next(rng) % 3) {
		case 0: return shnum + fz_next(rng) % 8;
		case 1: return special[fz_next(rng) % 4];
		default: return im->nunkept ? im->unkept[fz_next(rng) % im->nunkept] : shnum;
		}
	}
	case SECIDX:
		return im->reltargets[fz_next(rng) % im->nreltargets];
	case RTYPE:
		for (;;) {
			uint8_t t = fz_next(rng);
			if (!memchr(known_types, t, sizeof known_types))
				return t;
		}
	case OUTSIDE:
		if (f->width == 3) /* a symbol index: past every symbol */
			return fz_next(rng) % 2 ? (uint32_t)len + fz_next(rng) % 8 : 0xffffffu - fz_next(rng) % 8;
		switch (fz_next(rng) % 6) {
		case 0: return (uint32_t)len + fz_next(rng) % 8;
		case 1: return real + (uint32_t)len;
		case 2: return 0xffffffffu - fz_next(rng) % 8;
		case 3: return 0x80000000u + fz_next(rng) % 8;
		case 4: return 1u << (20 + fz_next(rng) % 12);
		default: return real | 0x40000000u;
		}
	}
	switch (fz_next(rng) % 10) {
	case 0: return real + 1;
	case 1: return real - 1;
	case 2: return (uint32_t)len;
	case 3: return (uint32_t)len - fz_next(rng) % 8;
	case 4: return real + (uint32_t)len;
	case 5: return real ^ 1u << (fz_next(rng) % 32);
	default: return fz_word(rng);
	}
}

static long init_module(const void *image, size_t len)
{
	return syscall(SYS_init_module, image, len, "");
}

static void unload(const char *name)
{
	for (int tries = 0; tries < 100; tries++) {
		if (syscall(SYS_delete_module, name, O_NONBLOCK) == 0 || errno == ENOENT)
			return;
		usleep(10000);
	}
	CHECK(0, "unload of %s: %d", name, errno);
}

static int outcome_index(int err)
{
	static const int known[] = {0, ENOEXEC, EINVAL, ENOENT, EFAULT, ENOMEM, EEXIST, EBUSY, EFBIG, ENOSPC, EPERM};
	for (unsigned i = 0; i < sizeof known / sizeof known[0]; i++)
		if (err == known[i])
			return i;
	return sizeof known / sizeof known[0];
}
static const char *const outcome_names[] = {"loaded", "ENOEXEC", "EINVAL", "ENOENT", "EFAULT", "ENOMEM", "EEXIST",
					     "EBUSY",  "EFBIG",	  "ENOSPC", "EPERM",  "other"};
/* Shared with the parent, which survives a pass killed in the kernel:
 * the outcomes and what the mutant under way was. */
struct record {
	long outcomes[12];
	uint32_t seed;
	int mutant;
	char what[512];
};
static struct record *rec;

/* The modules loaded now, by name, one a line. */
static void loaded(char *out, size_t cap)
{
	int fd = open("/proc/modules", O_RDONLY);
	char text[8192];
	ssize_t n = fd < 0 ? 0 : read(fd, text, sizeof text - 1);
	if (fd >= 0)
		close(fd);
	text[n > 0 ? n : 0] = 0;
	size_t at = 0;
	for (char *line = strtok(text, "\n"); line && at + 60 < cap; line = strtok(NULL, "\n")) {
		char *sp = strchr(line, ' ');
		if (sp)
			*sp = 0;
		at += snprintf(out + at, cap - at, "%s\n", line);
	}
	out[at] = 0;
}

/* Unloads every module not in the list before: a mutant may have loaded
 * under another name. */
static void unload_new(const char *before)
{
	char now[4096], want[96];
	loaded(now, sizeof now);
	for (char *line = now, *end; (end = strchr(line, '\n')); line = end + 1) {
		*end = 0;
		snprintf(want, sizeof want, "\n%.80s\n", line);
		if (!strstr(before, want))
			unload(line);
	}
}

static void describe(const char *fmt, ...)
{
	size_t at = strlen(rec->what);
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(rec->what + at, sizeof rec->what - at, fmt, ap);
	va_end(ap);
}

static void one_pass(struct image *ims, int nims, int mutants, uint32_t seed)
{
	uint32_t rng = seed * 2654435761u + 1;
	static uint8_t *buf;
	static size_t cap;
	char before[4096] = "\n";
	loaded(before + 1, sizeof before - 1);
	rec->seed = seed;
	for (int i = 0; i < mutants; i++) {
		struct image *im = &ims[fz_next(&rng) % nims];
		if (cap < im->len)
			buf = realloc(buf, cap = im->len);
		memcpy(buf, im->data, im->len);
		size_t len = im->len;
		rec->mutant = i;
		snprintf(rec->what, sizeof rec->what, "%s:", im->path);
		for (int k = 1 + fz_next(&rng) % 3; k > 0; k--) {
			int kind = fz_next(&rng) % 6;
			if (!im->n[kind])
				continue;
			struct field f = im->f[kind][fz_next(&rng) % im->n[kind]];
			uint32_t old = get(buf + f.off, f.width);
			uint32_t v = mutant_value(&rng, &f, old, len, im);
			put(buf + f.off, f.width, v);
			describe(" %s@%#x %#x->%#x", kind_names[kind], f.off, old, get(buf + f.off, f.width));
		}
		if (fz_next(&rng) % 20 == 0) {
			len = fz_next(&rng) % len;
			describe(" cut to %zu", len);
		}
		long r = init_module(buf, len);
		int err = r < 0 ? errno : 0;
		rec->outcomes[outcome_index(err)]++;
		if (err == 0) { /* under the name it carries, which may hold a newline */
			char name[57] = "";
			memcpy(name, buf + im->name_off, 56);
			unload(name);
		}
		if (err == 0 || err == EEXIST)
			unload_new(before);
		if (outcome_index(err) == 11)
			printf("mod fuzz: seed %u mutant %d, errno %d: %s\n", seed, i, err, rec->what);
	}
	rec->what[0] = 0;
}

/* A pass in a child: a mutant that kills it in the kernel is reported
 * with its seed, number and mutations. */
static void pass(struct image *ims, int nims, int mutants, uint32_t seed)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		one_pass(ims, nims, mutants, seed);
		_exit(checks_failed ? 1 : 0);
	}
	int status = -1;
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "pass of seed %u ended %#x at mutant %d: %s", seed, status,
	      rec->mutant, rec->what);
}

/* Files the fuzzer once found faults with, made from the first module:
 * each loads (and is unloaded) or is refused as the loader must. */
static void known_cases(const struct image *im)
{
	const Elf32_Ehdr *eh = (const Elf32_Ehdr *)im->data;
	uint8_t *buf = malloc(im->len);
	int alloc[2] = {0, 0}, nalloc = 0, rel = 0, sym = 0, param_rel = 0, record = 0, ksymtab = 0;
	const Elf32_Shdr *sh = (const Elf32_Shdr *)(im->data + eh->e_shoff);
	const char *shstr = (const char *)im->data + sh[eh->e_shstrndx].sh_offset;
	for (unsigned i = 1; i < eh->e_shnum; i++) {
		if ((sh[i].sh_flags & SHF_ALLOC) && sh[i].sh_size && nalloc < 2)
			alloc[nalloc++] = i;
		if (sh[i].sh_type == SHT_REL && !rel)
			rel = i;
		/* The parameters' table, whose pointers the unload follows. */
		if (sh[i].sh_type == SHT_REL && sh[i].sh_info < eh->e_shnum &&
		    !strcmp(shstr + sh[sh[i].sh_info].sh_name, "__param"))
			param_rel = i;
		if (sh[i].sh_type == SHT_SYMTAB)
			sym = i;
		if (!strcmp(shstr + sh[i].sh_name, ".gnu.linkonce.this_module"))
			record = i;
		if (!strcmp(shstr + sh[i].sh_name, "__ksymtab"))
			ksymtab = i;
	}
	if (!param_rel)
		param_rel = rel;
	/* A symbol defined in a loaded section, for the one moved past it. */
	uint32_t sym_at = 0;
	for (uint32_t o = sh[sym].sh_offset + sizeof(Elf32_Sym); o < sh[sym].sh_offset + sh[sym].sh_size && !sym_at;
	     o += sizeof(Elf32_Sym)) {
		const Elf32_Sym *y = (const Elf32_Sym *)(im->data + o);
		if (y->st_shndx > 0 && y->st_shndx < eh->e_shnum && ELF32_ST_TYPE(y->st_info) == STT_FUNC)
			sym_at = o;
	}
	/* The symbol a parameter's variable is relocated against, for the one
	 * moved to a section that is not loaded: the unload frees what that
	 * variable points to. */
	uint32_t arg_sym = 0;
	for (uint32_t o = sh[param_rel].sh_offset; o < sh[param_rel].sh_offset + sh[param_rel].sh_size && !arg_sym;
	     o += sizeof(Elf32_Rel)) {
		const Elf32_Rel *r = (const Elf32_Rel *)(im->data + o);
		if (r->r_offset % 16 == 12)
			arg_sym = sh[sym].sh_offset + ELF32_R_SYM(r->r_info) * sizeof(Elf32_Sym);
	}
	if (!CHECK(nalloc == 2 && rel && sym_at && record && ksymtab && arg_sym && sh[rel].sh_info != (unsigned)record,
		   "%s: sections for the cases", im->path))
		return;
	static const struct {
		const char *what;
		int want; /* 0: loads, else the errno */
	} cases[] = {
		{"two loaded sections of one name", 0},
		{"a loaded section without a name", 0},
		{"a relocation table for a section past the last", ENOEXEC},
		{"a symbol past the end of its section", ENOEXEC},
		{"a name with a line break", ENOEXEC},
		{"a relocation table for the section-name table", ENOEXEC},
		{"two relocation tables over the same bytes", ENOEXEC},
		{"a relocation table over the section table", ENOEXEC},
		/* These three oopsed or hung: another section's table applied
		 * to the module record overwrote its list links and spun a
		 * CPU; a parameter's variable in a section not loaded gave an
		 * address in the freed image, which the unload followed; an
		 * export's name outside the module oopsed under the module
		 * lock, which every later load then waited for; and a
		 * parameter's operations outside the kernel were taken, for
		 * its file and the unload to call through. */
		{"a second relocation table for the module record", ENOEXEC},
		{"a relocated symbol in a section that is not loaded", ENOEXEC},
		{"an export's name outside the module", ENOEXEC},
		{"a parameter's operations outside the kernel", ENOEXEC},
	};
	for (unsigned c = 0; c < sizeof cases / sizeof cases[0]; c++) {
		memcpy(buf, im->data, im->len);
		Elf32_Shdr *bs = (Elf32_Shdr *)(buf + eh->e_shoff);
		if (c == 0)
			bs[alloc[1]].sh_name = bs[alloc[0]].sh_name;
		else if (c == 1)
			bs[alloc[0]].sh_name = 0; /* the table's first byte is its NUL */
		else if (c == 2)
			bs[rel].sh_info = eh->e_shnum + 5;
		else if (c == 4)
			buf[im->name_off + 1] = '\n';
		else if (c == 5)
			/* Skipped, it left the parameters unrelocated: the
			 * unload oopsed on their pointers. */
			bs[param_rel].sh_info = eh->e_shstrndx;
		else if (c == 6 && param_rel != rel) {
			bs[param_rel].sh_offset = bs[rel].sh_offset;
			bs[param_rel].sh_size = bs[rel].sh_size;
		} else if (c == 6) {
			bs[rel].sh_offset = bs[sym].sh_offset;
		} else if (c == 7) {
			bs[rel].sh_offset = eh->e_shoff;
			bs[rel].sh_size = sizeof(Elf32_Rel);
		} else if (c == 8) {
			bs[rel].sh_info = record;
		} else if (c == 9) {
			((Elf32_Sym *)(buf + arg_sym))->st_shndx = eh->e_shstrndx;
		} else if (c == 11) {
			uint32_t *ops = (uint32_t *)(buf + bs[bs[param_rel].sh_info].sh_offset + 4);
			*ops += 0x10000000;
		} else if (c == 10) {
			uint32_t *name = (uint32_t *)(buf + bs[ksymtab].sh_offset + 4);
			*name += 0x10000000;
		} else {
			Elf32_Sym *y = (Elf32_Sym *)(buf + sym_at);
			y->st_value = bs[y->st_shndx].sh_size + 0x1000;
		}
		int err = init_module(buf, im->len) ? errno : 0;
		if (!err)
			unload(im->name);
		CHECK(err == cases[c].want, "%s: %s", cases[c].what, err ? strerror(err) : "loaded");
		printf("mod case: %s: %s\n", cases[c].what, err ? strerror(err) : "loaded");
	}
	free(buf);
}

static int load_images(struct image *ims, int n, char **paths)
{
	for (int i = 0; i < n; i++)
		if (!CHECK(load_file(&ims[i], paths[i]) == 0, "%s: not a module file", paths[i]))
			return -1;
	return 0;
}

static void fuzz(int mutants, uint32_t seed, int n, char **paths)
{
	struct image ims[16];
	if (n > 16 || load_images(ims, n, paths))
		return;
	/* The originals load and unload: the mutants start from good files. */
	for (int i = 0; i < n; i++) {
		CHECK(init_module(ims[i].data, ims[i].len) == 0, "%s loads: %d", paths[i], errno);
		unload(ims[i].name);
	}
	known_cases(&ims[0]);
	long t0 = fz_ms();
	pass(ims, n, mutants, seed);
	struct kmem a = kmem_now();
	pass(ims, n, mutants, seed + 1);
	struct kmem m = kmem_now();
	pass(ims, n, mutants, seed + 2);
	struct kmem b = kmem_now();
	long ms = fz_ms() - t0;
	CHECK(kmem_settles("mod fuzz", &a, &m, &b, 600, 128), "seeds %u-%u: kernel memory grew over both passes", seed + 1, seed + 2);
	for (unsigned i = 0; i < 12; i++)
		if (rec->outcomes[i])
			printf("mod fuzz: %s: %ld\n", outcome_names[i], rec->outcomes[i]);
	printf("mod fuzz: %d mutants in %ld ms (%ld per second)\n", 3 * mutants, ms, ms ? 3000L * mutants / ms : 0);
	/* And the originals still load. */
	for (int i = 0; i < n; i++) {
		CHECK(init_module(ims[i].data, ims[i].len) == 0, "%s loads after the mutants: %d", paths[i], errno);
		unload(ims[i].name);
	}
}

static void cycles(int count, int n, char **paths)
{
	struct image ims[16];
	if (n > 16 || load_images(ims, n, paths))
		return;
	struct kmem a = {0}, m = {0};
	long t0 = fz_ms();
	for (int c = 0; c < count; c++) {
		if (c == count / 4)
			a = kmem_now();
		if (c == count / 2)
			m = kmem_now();
		for (int i = 0; i < n; i++) {
			if (!CHECK(init_module(ims[i].data, ims[i].len) == 0, "cycle %d: %s: %d", c, paths[i], errno))
				return;
		}
		for (int i = n; i-- > 0;)
			unload(ims[i].name);
	}
	struct kmem b = kmem_now();
	CHECK(kmem_settles("mod cycles", &a, &m, &b, 200, 64), "kernel memory grew over %d cycles", count - count / 4);
	long ms = fz_ms() - t0;
	printf("mod cycles: %d cycles of %d modules in %ld ms\n", count, n, ms);
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	rec = mmap(NULL, sizeof *rec, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (rec == MAP_FAILED)
		return 2;
	if (argc > 4 && !strcmp(argv[1], "fuzz")) {
		fuzz(atoi(argv[2]), strtoul(argv[3], NULL, 0), argc - 4, argv + 4);
		return finish("mod fuzz");
	}
	if (argc > 3 && !strcmp(argv[1], "cycles")) {
		cycles(atoi(argv[2]), argc - 3, argv + 3);
		return finish("mod cycles");
	}
	fprintf(stderr, "usage: mod_fuzz fuzz MUTANTS SEED FILE.ko... | cycles N FILE.ko...\n");
	return 2;
}
