/* What the box's fuzzers and floods share: a seeded generator (a run is
 * replayed from its seed), random argument records, and a snapshot of the
 * kernel's memory (slab objects and pages, vmalloc, free pages) to show
 * that what a run made the kernel keep went away again. */
#ifndef ULVEK_TEST_FUZZ_H
#define ULVEK_TEST_FUZZ_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* xorshift32 on a state of the caller's: threads each keep their own. */
static inline uint32_t fz_next(uint32_t *s)
{
	uint32_t x = *s ? *s : 0x9e3779b9u;
	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	return *s = x;
}

/* A word a parser is likely to treat specially: small counts and indices,
 * the extremes, a length near a power of two, or any value. */
static inline uint32_t fz_word(uint32_t *s)
{
	switch (fz_next(s) % 8) {
	case 0: return 0;
	case 1: case 2: return fz_next(s) % 17;
	case 3: return 0xffffffffu - fz_next(s) % 4;
	case 4: return (1u << (fz_next(s) % 32)) + (int)(fz_next(s) % 3) - 1;
	case 5: return 0x7fffffffu;
	default: return fz_next(s);
	}
}

/* Fills n bytes with such words, and now and then a pointer into the
 * buffer itself, where a record holds the address of another. */
static inline void fz_fill(uint32_t *s, void *buf, size_t n)
{
	uint32_t *w = (uint32_t *)buf;
	for (size_t i = 0; i < n / 4; i++)
		w[i] = fz_next(s) % 16 == 0 ? (uint32_t)(uintptr_t)((char *)buf + fz_next(s) % (n ? n : 1) / 4 * 4)
					    : fz_word(s);
	for (size_t i = n / 4 * 4; i < n; i++)
		((uint8_t *)buf)[i] = fz_next(s);
}

static inline long fz_ms(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

struct kmem {
	long slab_objs;	 /* active objects of every cache */
	long slab_kb, vmalloc_kb, free_kb;
	/* Each cache's active objects, for the report of what grew. */
	int caches;
	char cache[160][24];
	long active[160];
};

static inline long fz_meminfo(const char *key)
{
	FILE *f = fopen("/proc/meminfo", "r");
	char line[128];
	long v = -1;
	size_t k = strlen(key);
	while (f && fgets(line, sizeof line, f))
		if (!strncmp(line, key, k) && line[k] == ':')
			sscanf(line + k + 1, "%ld", &v);
	if (f)
		fclose(f);
	return v;
}

/* Taken after a pause, so that objects freed after a grace period or by
 * a worker are back first. */
static inline struct kmem kmem_now(void)
{
	usleep(300000);
	struct kmem m;
	memset(&m, 0, sizeof m);
	/* The slab list first: its reader's buffer may be a vmalloc one,
	 * freed lazily, so that every reading of the counts below holds it. */
	FILE *f = fopen("/proc/slabinfo", "r");
	char line[512];
	while (f && fgets(line, sizeof line, f)) {
		char name[24];
		long active;
		if (line[0] != '#' && sscanf(line, "%23s %ld", name, &active) == 2 && strncmp(name, "slabinfo", 8)) {
			m.slab_objs += active;
			if (m.caches < 160) {
				snprintf(m.cache[m.caches], sizeof m.cache[0], "%s", name);
				m.active[m.caches++] = active;
			}
		}
	}
	if (f)
		fclose(f);
	else
		m.slab_objs = -1;
	m.slab_kb = fz_meminfo("Slab");
	m.vmalloc_kb = fz_meminfo("VmallocUsed");
	m.free_kb = fz_meminfo("MemFree");
	return m;
}

static inline void kmem_print(const char *who, const char *when, const struct kmem *m)
{
	printf("%s: kmem %s: %ld slab objects, slab %ld kB, vmalloc %ld kB, free %ld kB\n", who, when, m->slab_objs,
	       m->slab_kb, m->vmalloc_kb, m->free_kb);
}

/* The caches with more objects in b than in a, for a failure's report. */
static inline void kmem_print_growth(const char *who, const struct kmem *a, const struct kmem *b)
{
	for (int i = 0; i < b->caches; i++)
		for (int j = 0; j < a->caches; j++)
			if (!strcmp(a->cache[j], b->cache[i]) && b->active[i] > a->active[j])
				printf("%s: %s: %ld objects, then %ld\n", who, b->cache[i], a->active[j], b->active[i]);
}

static inline int kmem_within(const struct kmem *a, const struct kmem *b, long objs, long kb)
{
	return (a->slab_objs < 0 || b->slab_objs - a->slab_objs <= objs) && a->slab_kb >= 0 &&
	       b->slab_kb - a->slab_kb <= kb && b->vmalloc_kb - a->vmalloc_kb <= kb && a->free_kb - b->free_kb <= 4 * kb;
}

/* Prints both snapshots and whether the growth from a to b stays within
 * the slack: objects (when the caller may read the slab list), slab and
 * vmalloc kB, and free memory that shrank by no more than four times the
 * slack; when it does not, the caches that grew. */
static inline int kmem_held(const char *who, const char *first, const struct kmem *a, const char *second,
			    const struct kmem *b, long objs, long kb)
{
	kmem_print(who, first, a);
	kmem_print(who, second, b);
	int ok = kmem_within(a, b, objs, kb);
	if (!ok)
		kmem_print_growth(who, a, b);
	return ok;
}

/* Memory that keeps growing grows in both halves of a run; something
 * made once (a buffer the first use of a path allocates) in one only. */
static inline int kmem_settles(const char *who, const struct kmem *a, const struct kmem *m, const struct kmem *b,
			       long objs, long kb)
{
	kmem_print(who, "first", a);
	kmem_print(who, "middle", m);
	kmem_print(who, "last", b);
	int ok = kmem_within(a, m, objs, kb) || kmem_within(m, b, objs, kb);
	if (!ok)
		kmem_print_growth(who, a, b);
	return ok;
}

#endif
