// The in-image test runner (linked into the test image only).
//
// Runs every registered suite, or those of the groups named by the boot
// option "ktest=group[,group...]" (or group.suite), as the last start-up step, prints one
// line per suite and a closing "N passed, N failed" line, then ends the run:
// power-off when everything passed, a firmware exit with status 1 otherwise.
// "ktest_part=K/N" runs only every N-th selected suite from the K-th on, so
// a large group can be spread over several runs side by side. An item
// "-group.suite" leaves that suite out of what the other items select (the
// suites a group runs elsewhere, e.g. in a run of their own under other
// simulator options).
#include <asm/fw/cfe.h>
#include <ulvek/console.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/reboot.h>
#include <ulvek/string.h>

extern "C" const ktest_suite __ktest_suites_start[], __ktest_suites_end[];

namespace {

constinit const char* group_filter;

// Whether filter item [p, p + len) names suite `s`: its group (unless the
// suite only runs when named) or group.name.
bool item_selects(const char* p, size_t len, const ktest_suite* s) {
    size_t n = strlen(s->group);
    if (len < n || strncmp(p, s->group, n) != 0) return false;
    if (len == n) return !s->named_only;
    return p[n] == '.' && len - n - 1 == strlen(s->name) && strncmp(p + n + 1, s->name, len - n - 1) == 0;
}

// Without a filter every group runs, except the runner's own self-test,
// which fails on purpose. A filter item is a group, or group.name for one
// suite; suites that only run when named need the second form. A "-" item
// takes its suites out again.
bool suite_selected(const ktest_suite* s) {
    if (!group_filter || !*group_filter) return !s->named_only && strcmp(s->group, "selftest") != 0;
    bool selected = false;
    for (const char* p = group_filter; p && *p;) {
        const char* comma = strchr(p, ',');
        size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
        if (*p == '-') {
            if (item_selects(p + 1, len - 1, s)) return false;
        } else if (item_selects(p, len, s)) {
            selected = true;
        }
        p = comma ? comma + 1 : nullptr;
    }
    return selected;
}

// Whether filter item [p, p + len) names a group or suite that exists.
bool item_exists(const char* p, size_t len) {
    for (const ktest_suite* s = __ktest_suites_start; s < __ktest_suites_end; ++s) {
        size_t n = strlen(s->group);
        if (len < n || strncmp(p, s->group, n) != 0) continue;
        if (len == n) return true;
        if (p[n] == '.' && len - n - 1 == strlen(s->name) && strncmp(p + n + 1, s->name, len - n - 1) == 0)
            return true;
    }
    return false;
}

// Filter items that name nothing (a suite renamed or dropped would
// otherwise leave its run passing with fewer suites, or one left out run
// twice); each counts as a failure.
unsigned missing_items() {
    unsigned missing = 0;
    for (const char* p = group_filter; p && *p;) {
        const char* comma = strchr(p, ',');
        size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
        const size_t skip = *p == '-' ? 1 : 0;
        if (len && !item_exists(p + skip, len - skip)) {
            pr_info("ktest: %.*s: no such group or suite\n", static_cast<int>(len), p);
            ++missing;
        }
        p = comma ? comma + 1 : nullptr;
    }
    return missing;
}

int __init ktest_setup(char* str) {
    group_filter = str;
    return 1;
}
__setup("ktest=", ktest_setup);

// This run's share: the selected suites whose position is part_index modulo
// part_count.
constinit unsigned part_index = 0, part_count = 1;

int __init ktest_part_setup(char* str) {
    char* end;
    unsigned long k = simple_strtoul(str, &end, 10);
    if (*end != '/') return 0;
    unsigned long n = simple_strtoul(end + 1, &end, 10);
    if (*end || k < 1 || k > n) return 0;
    part_index = static_cast<unsigned>(k - 1);
    part_count = static_cast<unsigned>(n);
    return 1;
}
__setup("ktest_part=", ktest_part_setup);

int ktest_run_all() {
    unsigned passed = 0, failed = missing_items(), selected = 0;
    for (const ktest_suite* s = __ktest_suites_start; s < __ktest_suites_end; ++s) {
        if (!suite_selected(s)) continue;
        if (selected++ % part_count != part_index) continue;
        ktest t{s->name, 0, 0};
        s->run(&t);
        if (t.failures) {
            ++failed;
            pr_info("ktest: %s.%s: FAILED (%u of %u checks)\n", s->group, s->name, t.failures,
                    t.checks);
        } else {
            ++passed;
            pr_info("ktest: %s.%s: ok (%u checks)\n", s->group, s->name, t.checks);
        }
    }
    pr_info("%u passed, %u failed\n", passed, failed);
    if (failed || passed == 0) {
        // The firmware exit ends the run at once: let the console print the
        // summary first, also when another CPU holds it (start-up threads
        // such as UBI's still log).
        console_lock();
        console_unlock();
        cfe_exit(0, 1);
    }
    kernel_power_off();
    return 0;
}
late_initcall(ktest_run_all);

}  // namespace

bool ktest_check(ktest* t, bool ok, const char* expr, const char* file, int line) {
    ++t->checks;
    if (!ok) {
        ++t->failures;
        pr_err("ktest: %s: %s:%d: expected %s\n", t->suite, file, line, expr);
    }
    return ok;
}

bool ktest_check_eq(ktest* t, bool ok, const char* expr, long long a, long long b,
                    const char* file, int line) {
    ++t->checks;
    if (!ok) {
        ++t->failures;
        pr_err("ktest: %s: %s:%d: expected %s (%lld vs %lld)\n", t->suite, file, line, expr, a, b);
    }
    return ok;
}

bool ktest_check_streq(ktest* t, const char* a, const char* b, const char* expr,
                       const char* file, int line) {
    bool ok = a && b && strcmp(a, b) == 0;
    ++t->checks;
    if (!ok) {
        ++t->failures;
        pr_err("ktest: %s: %s:%d: expected %s (\"%s\" vs \"%s\")\n", t->suite, file, line, expr,
               a ? a : "(null)", b ? b : "(null)");
    }
    return ok;
}
