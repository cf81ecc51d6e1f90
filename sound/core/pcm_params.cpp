// PCM hardware parameters as sets of admissible values: interval and
// mask arithmetic, the constraint rules a runtime carries, refinement to
// a fixed point, and the choice of one configuration.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include <stdarg.h>

#include "core.h"


namespace {

// Doubles as "no upper bound": a fresh interval runs from 0 to this value, and mul_sat and
// div64_rem stop at it instead of wrapping.
constexpr u32 kMax = 0xFFFFFFFFu;

bool is_mask(int var) { return var >= SNDRV_PCM_HW_PARAM_FIRST_MASK && var <= SNDRV_PCM_HW_PARAM_LAST_MASK; }
bool is_interval(int var) {
    return var >= SNDRV_PCM_HW_PARAM_FIRST_INTERVAL && var <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL;
}
bool is_param(int var) { return is_mask(var) || is_interval(var); }
// Masks are indexed by the parameter number itself, intervals by its distance from the first
// interval parameter. Neither checks the range, so callers test is_mask or is_interval first, or
// pass a known constant.
snd_mask* hw_mask(snd_pcm_hw_params* p, int var) { return &p->masks[var]; }
snd_interval* hw_iv(snd_pcm_hw_params* p, int var) { return &p->intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL]; }
// The arithmetic here works on the first 64 bits of a mask; the constraint setters below clear the
// words beyond what they are given.
u64 mask64(const snd_mask* m) { return m->bits[0] | u64(m->bits[1]) << 32; }

// Judges by the bounds alone and ignores the empty flag. A point with either end open, such as (5,
// 5], holds nothing.
bool interval_empty_by_contents(const snd_interval* i) {
    return i->min > i->max || (i->min == i->max && (i->openmin || i->openmax));
}
// [8, 9) counts as single too, with 8 as its value, because an open upper end one above the
// minimum leaves one integer. Does not look at the empty flag.
bool interval_single(const snd_interval* i) {
    return i->min == i->max || (i->min + 1 == i->max && i->openmax);
}

u32 mul_sat(u32 a, u32 b) {
    if (!a) return 0;
    u64 p = u64(a) * b;
    return p > kMax ? kMax : u32(p);
}
// Whenever the quotient is cut to kMax the remainder is reported as 0. Callers add one to the
// quotient on a non-zero remainder, so that increment cannot wrap.
u32 div64_rem(u64 n, u32 k, u32* rem) {
    if (!k) {
        *rem = 0;
        return kMax;
    }
    u64 q = n / k;
    if (q >= kMax) {
        *rem = 0;
        return kMax;
    }
    *rem = u32(n % k);
    return u32(q);
}
// Needs no cut-off like div64_rem: a non-zero remainder implies b is at least 2, so the quotient
// is small enough for a caller to add one.
u32 div32(u32 a, u32 b, u32* r) {
    if (!b) {
        *r = 0;
        return kMax;
    }
    *r = a % b;
    return a / b;
}

// Marks the set empty through the flag alone; the bounds keep whatever they held.
void interval_none(snd_interval* i) { i->empty = 1; }

}  // namespace

// Intersects i with v in place. Returns 1 if i became narrower, 0 if it did not, and -EINVAL if
// nothing is left, in which case i is also marked empty. The rules and constraint setters pass
// this result on, so callers test for a negative value, not for non-zero.
int snd_interval_refine(snd_interval* i, const snd_interval* v) {
    if (i->empty) return -EINVAL;
    bool changed = false;
    // The open flag travels with the bound it belongs to. When both minimums are equal, the open
    // one is the tighter and wins; the maximum is treated the same way below.
    if (i->min < v->min) {
        i->min = v->min;
        i->openmin = v->openmin;
        changed = true;
    } else if (i->min == v->min && !i->openmin && v->openmin) {
        i->openmin = 1;
        changed = true;
    }
    if (i->max > v->max) {
        i->max = v->max;
        i->openmax = v->openmax;
        changed = true;
    } else if (i->max == v->max && !i->openmax && v->openmax) {
        i->openmax = 1;
        changed = true;
    }
    if (!i->integer && v->integer) {
        i->integer = 1;
        changed = true;
    }
    // Integer intervals are kept with closed ends: (5, 9) becomes [6, 8]. This must come before
    // the emptiness test, since (5, 6) has distinct bounds yet turns into 6 > 5 here.
    if (i->integer) {
        if (i->openmin) {
            i->min++;
            i->openmin = 0;
        }
        if (i->openmax) {
            i->max--;
            i->openmax = 0;
        }
    } else if (!i->openmin && !i->openmax && i->min == i->max) {
        // A closed single point needs no rounding, so it is marked integer without being reported
        // as a change.
        i->integer = 1;
    }
    if (interval_empty_by_contents(i)) {
        interval_none(i);
        return -EINVAL;
    }
    return changed;
}
EXPORT_SYMBOL(snd_interval_refine);

// Multiplies end by end; an end of the product is open if either factor's end is. For example [2,
// 4) times [3, 3] gives [6, 12).
void snd_interval_mul(const snd_interval* a, const snd_interval* b, snd_interval* c) {
    if (a->empty || b->empty) {
        interval_none(c);
        return;
    }
    c->empty = 0;
    c->min = mul_sat(a->min, b->min);
    c->openmin = a->openmin || b->openmin;
    c->max = mul_sat(a->max, b->max);
    c->openmax = a->openmax || b->openmax;
    c->integer = a->integer && b->integer;
}

// The smallest quotient comes from the smallest dividend and the largest divisor, the largest from
// the opposite pair. Inexact results are widened to the surrounding integers with open ends: 10 /
// 3 gives (3, 4).
void snd_interval_div(const snd_interval* a, const snd_interval* b, snd_interval* c) {
    if (a->empty || b->empty) {
        interval_none(c);
        return;
    }
    c->empty = 0;
    u32 r;
    c->min = div32(a->min, b->max, &r);
    c->openmin = r || a->openmin || b->openmax;
    // A divisor range that reaches 0 puts no upper limit on the quotient.
    if (b->min > 0) {
        c->max = div32(a->max, b->min, &r);
        if (r) {
            c->max++;
            c->openmax = 1;
        } else {
            c->openmax = a->openmax || b->openmin;
        }
    } else {
        c->max = kMax;
        c->openmax = 0;
    }
    c->integer = 0;
}

// Computes a * b / k with a 64-bit product, so the multiplication cannot overflow before the
// division. A time of 5000 us at rate 44100 with k = 1000000 is 220.5 frames, stored as (220,
// 221).
void snd_interval_muldivk(const snd_interval* a, const snd_interval* b, u32 k, snd_interval* c) {
    if (a->empty || b->empty) {
        interval_none(c);
        return;
    }
    c->empty = 0;
    u32 r;
    c->min = div64_rem(u64(a->min) * b->min, k, &r);
    c->openmin = r || a->openmin || b->openmin;
    c->max = div64_rem(u64(a->max) * b->max, k, &r);
    if (r) {
        c->max++;
        c->openmax = 1;
    } else {
        c->openmax = a->openmax || b->openmax;
    }
    c->integer = 0;
}

// Computes a * k / b, pairing opposite ends of a and b as snd_interval_div does. 1024 frames at
// rate 48000 with k = 1000000 last 21333.3 us, stored as (21333, 21334).
void snd_interval_mulkdiv(const snd_interval* a, u32 k, const snd_interval* b, snd_interval* c) {
    if (a->empty || b->empty) {
        interval_none(c);
        return;
    }
    c->empty = 0;
    u32 r;
    c->min = div64_rem(u64(a->min) * k, b->max, &r);
    c->openmin = r || a->openmin || b->openmax;
    if (b->min > 0) {
        c->max = div64_rem(u64(a->max) * k, b->min, &r);
        if (r) {
            c->max++;
            c->openmax = 1;
        } else {
            c->openmax = a->openmax || b->openmin;
        }
    } else {
        c->max = kMax;
        c->openmax = 0;
    }
    c->integer = 0;
}

namespace {

bool interval_admits(const snd_interval* i, u32 v) {
    return (i->min < v && v < i->max) || (v == i->min && !i->openmin) || (v == i->max && !i->openmax);
}

}  // namespace

// Narrows i to the span from the smallest to the largest admitted list entry. With i = [9000,
// 50000] and the list 8000, 44100, 48000, 96000 the result is [44100, 48000]. Values between
// entries stay inside the interval, so the list applies fully only once an end has been picked and
// the rule runs again.
int snd_interval_list(snd_interval* i, unsigned count, const unsigned* list, unsigned mask) {
    if (!count) {
        interval_none(i);
        return -EINVAL;
    }
    // Starts inverted, so if no entry is admitted the refine below sees minimum above maximum and
    // returns -EINVAL.
    snd_interval range = {kMax, 0, 0, 0, 0, 0};
    for (unsigned k = 0; k < count; ++k) {
        // A zero mask selects the whole list; otherwise bit k selects entry k, repeating after 32
        // entries.
        if (mask && !(mask & (1u << (k % 32)))) continue;
        if (!interval_admits(i, list[k])) continue;
        range.min = min(range.min, list[k]);
        range.max = max(range.max, list[k]);
    }
    return snd_interval_refine(i, &range);
}
EXPORT_SYMBOL(snd_interval_list);

// Appends a rule that narrows var and is rerun when one of its dependencies changes. The
// dependencies are a variable argument list that must end in a negative number. A negative var
// marks a rule that narrows no parameter. private_data is stored as given, so what it points to
// must live as long as the rule.
int snd_pcm_hw_rule_add(pcm_runtime* runtime, unsigned cond, int var, snd_pcm_hw_rule_func_t func,
                        void* private_data, int dep, ...) {
    // Refinement indexes its records by these numbers: a driver's bad one
    // is refused here rather than followed out of them.
    if (var >= 0 && !is_param(var)) return -EINVAL;
    snd_pcm_hw_constraints* c = &runtime->hw_constraints;
    // The array grows by 16 entries into a new block and the old one is freed, so a pointer to a
    // rule does not stay valid across an addition.
    if (c->rule_count >= c->rule_capacity) {
        unsigned n = c->rule_capacity + 16;
        auto* rules = static_cast<snd_pcm_hw_rule*>(kcalloc(n, sizeof(snd_pcm_hw_rule), GFP_KERNEL));
        if (!rules) return -ENOMEM;
        if (c->rules) {
            memcpy(rules, c->rules, c->rule_count * sizeof(snd_pcm_hw_rule));
            kfree(c->rules);
        }
        c->rules = rules;
        c->rule_capacity = n;
    }
    snd_pcm_hw_rule* r = &c->rules[c->rule_count];
    r->cond = cond;
    r->func = func;
    r->var = var;
    r->private_data = private_data;
    va_list args;
    va_start(args, dep);
    int k = 0;
    for (;;) {
        // The four slots include the terminator, so a rule can name at most three dependencies.
        if (k == 4) {
            va_end(args);
            return -EINVAL;
        }
        r->deps[k++] = dep;
        if (dep < 0) break;
        if (!is_param(dep)) {
            va_end(args);
            return -EINVAL;
        }
        dep = va_arg(args, int);
    }
    va_end(args);
    // Counted last: a rule refused while its dependencies were being read stays outside the count
    // and its slot is reused by the next addition.
    c->rule_count++;
    return 0;
}
EXPORT_SYMBOL(snd_pcm_hw_rule_add);

// Intersects the runtime's own mask, so successive calls can only remove values. An empty result
// is reported as -EINVAL but stays stored.
int snd_pcm_hw_constraint_mask64(pcm_runtime* runtime, int var, u64 mask) {
    if (!is_mask(var)) return -EINVAL;
    snd_mask* m = &runtime->hw_constraints.masks[var];
    m->bits[0] &= u32(mask);
    m->bits[1] &= u32(mask >> 32);
    memset(&m->bits[2], 0, 6 * sizeof(u32));
    return m->bits[0] || m->bits[1] ? 0 : -EINVAL;
}
EXPORT_SYMBOL(snd_pcm_hw_constraint_mask64);

// Returns 1 when the flag is newly set and 0 when it already was. Open bounds are left alone here;
// they are rounded inwards when snd_interval_refine next handles an interval carrying the flag.
int snd_pcm_hw_constraint_integer(pcm_runtime* runtime, int var) {
    if (!is_interval(var)) return -EINVAL;
    snd_interval* i = &runtime->hw_constraints.intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
    if (i->integer) return 0;
    if (i->openmin && i->openmax && i->min == i->max) return -EINVAL;
    i->integer = 1;
    return 1;
}
EXPORT_SYMBOL(snd_pcm_hw_constraint_integer);

// Passes on the result of snd_interval_refine, so 1 means the constraint became tighter and is not
// an error.
int snd_pcm_hw_constraint_minmax(pcm_runtime* runtime, int var, unsigned min, unsigned max) {
    if (!is_interval(var)) return -EINVAL;
    snd_interval t = {min, max, 0, 0, 0, 0};
    return snd_interval_refine(&runtime->hw_constraints.intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL], &t);
}
EXPORT_SYMBOL(snd_pcm_hw_constraint_minmax);

// Unlike the 64-bit variant this also drops the values 32 to 63, because every word after the
// first is cleared.
int snd_pcm_hw_constraint_mask(pcm_runtime* runtime, int var, u32 mask) {
    if (!is_mask(var)) return -EINVAL;
    snd_mask* m = &runtime->hw_constraints.masks[var];
    m->bits[0] &= mask;
    memset(&m->bits[1], 0, 7 * sizeof(u32));
    return m->bits[0] ? 0 : -EINVAL;
}

// Narrows i to the span covering its overlaps with the selected ranges. Gaps between ranges remain
// inside the result, as with snd_interval_list.
int snd_interval_ranges(snd_interval* i, unsigned count, const snd_interval* ranges, unsigned mask) {
    if (!count) {
        interval_none(i);
        return -EINVAL;
    }
    snd_interval u = {kMax, 0, 0, 0, 0, 0};
    for (unsigned k = 0; k < count; ++k) {
        if (mask && !(mask & (1u << (k % 32)))) continue;
        // Refined as a copy, since the caller's table is const; a range that does not overlap i is
        // then skipped.
        snd_interval r = ranges[k];
        if (snd_interval_refine(&r, i) < 0) continue;
        if (r.min < u.min) {
            u.min = r.min;
            // A new lowest bound is first assumed open; the next test closes it if this range, or
            // a later one starting at the same value, includes it. So (5, 8] together with [5, 6]
            // starts at a closed 5.
            u.openmin = 1;
        }
        if (r.min == u.min && !r.openmin) u.openmin = 0;
        if (r.max > u.max) {
            u.max = r.max;
            u.openmax = 1;
        }
        if (r.max == u.max && !r.openmax) u.openmax = 0;
    }
    return snd_interval_refine(i, &u);
}
EXPORT_SYMBOL(snd_interval_ranges);

namespace {

u32 abs_diff(u32 a, u32 b) { return a > b ? a - b : b - a; }

// The best candidate of a pass: the smallest relative error diff/den, the
// first one kept on a tie.
struct ratio_best {
    // A candidate ratio num/den and its distance diff from the target, already multiplied by den.
    // any separates "nothing found yet" from a genuine zero.
    u32 num = 0, den = 0, diff = 0;
    bool any = false;
    void offer(u32 n, u32 d, u32 e) {
        // Compares e/d with diff/den by cross-multiplying in 64 bits, which avoids division and
        // rounding. An error of 3 over 10 beats 1 over 2, since 3 * 2 < 1 * 10.
        if (!any || u64(e) * den < u64(diff) * d) *this = {n, d, e, true};
    }
};

// Tests the remainder rather than adding b - 1 first, which could overflow for a large a.
u32 div_up(u32 a, u32 b) { return a / b + (a % b != 0); }

}  // namespace

// For values of the form num / den, where num is fixed per entry and den runs from den_min to
// den_max in steps of den_step. One pass finds the best ratio for the low end, another for the
// high end, and i is refined by the two. nump and denp may be null and are written only if a
// single value remains.
int snd_interval_ratnum(snd_interval* i, unsigned count, const snd_ratnum* rats, unsigned* nump, unsigned* denp) {
    snd_interval t = {0, 0, 0, 0, 0, 0};
    ratio_best lo, hi;
    // A minimum of 0 is treated as 1 because it is used as a divisor.
    u32 q = i->min ? i->min : 1;
    for (unsigned k = 0; k < count; ++k) {
        const snd_ratnum& e = rats[k];
        // A larger divisor means a smaller value, so rounding up lands at or below the low end:
        // 1000 / 300 gives divisor 4, a value of 250. Fitting it to the step then reduces the
        // divisor.
        u32 d = div_up(e.num, q);
        // Even the smallest divisor of this entry gives a value below the low end.
        if (d < e.den_min) continue;
        if (d > e.den_max)
            d = e.den_max;
        else
            d -= (d - e.den_min) % e.den_step;
        lo.offer(e.num, d, abs_diff(e.num, q * d));
    }
    if (!lo.any) {
        interval_none(i);
        return -EINVAL;
    }
    // A fractional ratio is stored as its floor with an open end; the high end uses the ceiling in
    // the same way. 1000 / 3 becomes a minimum of 333, open, or a maximum of 334, open.
    t.min = lo.num / lo.den;
    t.openmin = lo.num % lo.den != 0;
    q = i->max;
    if (!q) {
        interval_none(i);
        return -EINVAL;
    }
    for (unsigned k = 0; k < count; ++k) {
        const snd_ratnum& e = rats[k];
        u32 d = e.num / q;
        // Even the largest divisor of this entry gives a value above the high end.
        if (d > e.den_max) continue;
        if (d < e.den_min) {
            d = e.den_min;
        } else {
            // The divisor moves up to the next step here, the opposite direction to the first
            // pass.
            u32 r = (d - e.den_min) % e.den_step;
            if (r) d += e.den_step - r;
        }
        hi.offer(e.num, d, abs_diff(q * d, e.num));
    }
    if (!hi.any) {
        interval_none(i);
        return -EINVAL;
    }
    t.max = div_up(hi.num, hi.den);
    t.openmax = hi.num % hi.den != 0;
    int err = snd_interval_refine(i, &t);
    if (err < 0) return err;
    if (interval_single(i)) {
        // Of the two candidates the one with the smaller relative error is reported. With num
        // 1000, divisors 1 to 10 and i fixed at 333, the passes find 1000/4 and 1000/3; the errors
        // are 332 over 4 and 1 over 3, so 1000/3 is returned.
        const ratio_best& b = u64(hi.diff) * lo.den < u64(lo.diff) * hi.den ? hi : lo;
        if (nump) *nump = b.num;
        if (denp) *denp = b.den;
    }
    return err;
}
EXPORT_SYMBOL(snd_interval_ratnum);

namespace {

// The mirror of snd_interval_ratnum: den is fixed per entry and num runs in steps. With den 2,
// num_min 10, num_step 4 and i = [8, 11], the low end needs 16, which is raised to 18, and the
// high end allows 22, giving [9, 11]. Both result pointers must be valid; they are written only if
// one value remains.
int interval_ratden(snd_interval* i, unsigned count, const snd_ratden* rats, unsigned* nump, unsigned* denp) {
    snd_interval t = {0, 0, 0, 0, 0, 0};
    ratio_best lo, hi;
    u32 q = i->min;
    for (unsigned k = 0; k < count; ++k) {
        const snd_ratden& e = rats[k];
        u32 n = mul_sat(q, e.den);
        if (n > e.num_max) continue;
        if (n < e.num_min) {
            n = e.num_min;
        } else {
            // Rounded up for the low end, so the value does not fall below it; the second pass
            // rounds down for the high end.
            u32 r = (n - e.num_min) % e.num_step;
            if (r) n += e.num_step - r;
        }
        lo.offer(n, e.den, n - q * e.den);
    }
    if (!lo.any) {
        interval_none(i);
        return -EINVAL;
    }
    t.min = lo.num / lo.den;
    t.openmin = lo.num % lo.den != 0;
    q = i->max;
    for (unsigned k = 0; k < count; ++k) {
        const snd_ratden& e = rats[k];
        u32 n = mul_sat(q, e.den);
        if (n < e.num_min) continue;
        if (n > e.num_max)
            n = e.num_max;
        else
            n -= (n - e.num_min) % e.num_step;
        hi.offer(n, e.den, q * e.den - n);
    }
    if (!hi.any) {
        interval_none(i);
        return -EINVAL;
    }
    t.max = div_up(hi.num, hi.den);
    t.openmax = hi.num % hi.den != 0;
    int err = snd_interval_refine(i, &t);
    if (err < 0) return err;
    if (interval_single(i)) {
        *nump = hi.num;
        *denp = hi.den;
    }
    return err;
}

// The table behind private_data is the caller's own, not a copy, and is read again on each run of
// the rule.
int snd_pcm_hw_rule_list(snd_pcm_hw_params* p, snd_pcm_hw_rule* r) {
    auto* l = static_cast<const snd_hw_value_list*>(r->private_data);
    return snd_interval_list(hw_iv(p, r->var), l->count, l->list, l->mask);
}

int snd_pcm_hw_rule_ranges(snd_pcm_hw_params* p, snd_pcm_hw_rule* r) {
    auto* l = static_cast<const snd_hw_range_list*>(r->private_data);
    return snd_interval_ranges(hw_iv(p, r->var), l->count, l->ranges, l->mask);
}

// den is still 0 unless the ratio function settled on a single value, so an undecided rate leaves
// the stored ratio alone. Ratio rules on other parameters do not touch it.
void keep_rate_ratio(snd_pcm_hw_params* p, const snd_pcm_hw_rule* r, unsigned num, unsigned den) {
    if (den && r->var == SNDRV_PCM_HW_PARAM_RATE) {
        p->rate_num = num;
        p->rate_den = den;
    }
}

int snd_pcm_hw_rule_ratnums(snd_pcm_hw_params* p, snd_pcm_hw_rule* r) {
    auto* l = static_cast<const snd_hw_ratnums*>(r->private_data);
    unsigned num = 0, den = 0;
    int err = snd_interval_ratnum(hw_iv(p, r->var), l->nrats, l->rats, &num, &den);
    if (err >= 0) keep_rate_ratio(p, r, num, den);
    return err;
}

int snd_pcm_hw_rule_ratdens(snd_pcm_hw_params* p, snd_pcm_hw_rule* r) {
    auto* l = static_cast<const snd_hw_ratdens*>(r->private_data);
    unsigned num = 0, den = 0;
    int err = interval_ratden(hw_iv(p, r->var), l->nrats, l->rats, &num, &den);
    if (err >= 0) keep_rate_ratio(p, r, num, den);
    return err;
}

// Moves both ends inwards to multiples of step, which must be non-zero. With step 32, (64, 100]
// becomes [96, 96]: the open 64 moves up a whole step and 100 drops to 96.
int snd_pcm_hw_rule_step(snd_pcm_hw_params* p, snd_pcm_hw_rule* r) {
    u32 step = u32(uintptr_t(r->private_data));
    snd_interval* i = hw_iv(p, r->var);
    if (i->empty) return -EINVAL;
    int changed = 0;
    u32 rem = i->min % step;
    if (rem || i->openmin) {
        i->min += step - rem;
        i->openmin = 0;
        changed = 1;
    }
    rem = i->max % step;
    if (rem) {
        i->max -= rem;
        i->openmax = 0;
        // An open maximum that is already a multiple is itself excluded, so the next lower
        // multiple becomes the closed end.
        changed = 1;
    } else if (i->openmax) {
        i->max -= step;
        i->openmax = 0;
        changed = 1;
    }
    if (interval_empty_by_contents(i)) {
        interval_none(i);
        return -EINVAL;
    }
    return changed;
}

// Built at compile time: the powers from 1 to 2^30.
constexpr auto pow2_values = [] {
    struct {
        unsigned v[31];
    } t{};
    for (unsigned k = 0; k < 31; ++k) t.v[k] = 1u << k;
    return t;
}();

int snd_pcm_hw_rule_pow2(snd_pcm_hw_params* p, snd_pcm_hw_rule* r) {
    return snd_interval_list(hw_iv(p, r->var), 31, pow2_values.v, 0);
}

int snd_pcm_hw_rule_noresample_func(snd_pcm_hw_params* p, snd_pcm_hw_rule* r) {
    unsigned base = unsigned(uintptr_t(r->private_data));
    // The one-entry list lives on the stack, which is enough because it is read only during this
    // call.
    return snd_interval_list(hw_iv(p, SNDRV_PCM_HW_PARAM_RATE), 1, &base, 0);
}

// Records how many bits of a sample are significant and narrows no parameter, so it returns 0 in
// all cases. It waits until the sample width is a single value.
int snd_pcm_hw_rule_msbits(snd_pcm_hw_params* p, snd_pcm_hw_rule* r) {
    unsigned packed = unsigned(uintptr_t(r->private_data));
    unsigned width = packed & 0xFFFF, msbits = packed >> 16;
    const snd_interval* i = hw_iv(p, SNDRV_PCM_HW_PARAM_SAMPLE_BITS);
    if (!interval_single(i)) return 0;
    // A non-zero width must match exactly; width 0 stands for any sample wider than msbits. If
    // several such rules apply, the smallest count is kept.
    if ((width && i->min == width) || (!width && i->min > msbits)) {
        if (!p->msbits || p->msbits > msbits) p->msbits = msbits;
    }
    return 0;
}

// Rules carry a non-const pointer; the rule functions that receive these tables cast them back to
// const.
void* as_data(const void* p) { return const_cast<void*>(p); }

}  // namespace

// The parameter is its own dependency here and in the similar functions below, so the rule runs
// again when another rule narrows it. The table is referenced, not copied, and must outlive the
// rule.
int snd_pcm_hw_constraint_list(pcm_runtime* runtime, unsigned cond, int var, const snd_hw_value_list* l) {
    return snd_pcm_hw_rule_add(runtime, cond, var, snd_pcm_hw_rule_list, as_data(l), var, -1);
}
EXPORT_SYMBOL(snd_pcm_hw_constraint_list);

int snd_pcm_hw_constraint_ranges(pcm_runtime* runtime, unsigned cond, int var,
                                 const snd_hw_range_list* r) {
    return snd_pcm_hw_rule_add(runtime, cond, var, snd_pcm_hw_rule_ranges, as_data(r), var, -1);
}
EXPORT_SYMBOL(snd_pcm_hw_constraint_ranges);

int snd_pcm_hw_constraint_ratnums(pcm_runtime* runtime, unsigned cond, int var,
                                  const snd_hw_ratnums* r) {
    return snd_pcm_hw_rule_add(runtime, cond, var, snd_pcm_hw_rule_ratnums, as_data(r), var, -1);
}
EXPORT_SYMBOL(snd_pcm_hw_constraint_ratnums);

int snd_pcm_hw_constraint_ratdens(pcm_runtime* runtime, unsigned cond, int var,
                                  const snd_hw_ratdens* r) {
    return snd_pcm_hw_rule_add(runtime, cond, var, snd_pcm_hw_rule_ratdens, as_data(r), var, -1);
}
EXPORT_SYMBOL(snd_pcm_hw_constraint_ratdens);

// The step travels inside the pointer value itself, so there is nothing to keep alive; the rule
// uses its low 32 bits.
int snd_pcm_hw_constraint_step(pcm_runtime* runtime, unsigned cond, int var, unsigned long step) {
    return snd_pcm_hw_rule_add(runtime, cond, var, snd_pcm_hw_rule_step, reinterpret_cast<void*>(step), var, -1);
}
EXPORT_SYMBOL(snd_pcm_hw_constraint_step);

int snd_pcm_hw_constraint_pow2(pcm_runtime* runtime, unsigned cond, int var) {
    return snd_pcm_hw_rule_add(runtime, cond, var, snd_pcm_hw_rule_pow2, nullptr, var, -1);
}
EXPORT_SYMBOL(snd_pcm_hw_constraint_pow2);

int snd_pcm_hw_constraint_msbits(pcm_runtime* runtime, unsigned cond, unsigned width, unsigned msbits) {
    uintptr_t packed = uintptr_t(msbits) << 16 | (width & 0xFFFF);
    // msbits goes in the upper half and width in the low 16 bits, which is how the rule unpacks
    // them. The target is -1 because the rule changes the msbits field rather than a parameter.
    return snd_pcm_hw_rule_add(runtime, cond, -1, snd_pcm_hw_rule_msbits, reinterpret_cast<void*>(packed),
                               SNDRV_PCM_HW_PARAM_SAMPLE_BITS, -1);
}
EXPORT_SYMBOL(snd_pcm_hw_constraint_msbits);

int snd_pcm_hw_rule_noresample(pcm_runtime* runtime, unsigned base_rate) {
    // The condition flag makes refinement skip this rule unless the request's own flags contain
    // it.
    return snd_pcm_hw_rule_add(runtime, SNDRV_PCM_HW_PARAMS_NORESAMPLE, SNDRV_PCM_HW_PARAM_RATE, snd_pcm_hw_rule_noresample_func,
                               reinterpret_cast<void*>(uintptr_t(base_rate)), SNDRV_PCM_HW_PARAM_RATE, -1);
}
EXPORT_SYMBOL(snd_pcm_hw_rule_noresample);

namespace {

// ---- the built-in rules ----

int rule_div(snd_pcm_hw_params* p, snd_pcm_hw_rule* r) {
    snd_interval t;
    // The dependencies double as the operands, so their order matters: the first is divided by the
    // second. The same holds for the mulkdiv rule.
    snd_interval_div(hw_iv(p, r->deps[0]), hw_iv(p, r->deps[1]), &t);
    return snd_interval_refine(hw_iv(p, r->var), &t);
}
int rule_mul(snd_pcm_hw_params* p, snd_pcm_hw_rule* r) {
    snd_interval t;
    snd_interval_mul(hw_iv(p, r->deps[0]), hw_iv(p, r->deps[1]), &t);
    return snd_interval_refine(hw_iv(p, r->var), &t);
}
int rule_muldivk(snd_pcm_hw_params* p, snd_pcm_hw_rule* r) {
    snd_interval t;
    snd_interval_muldivk(hw_iv(p, r->deps[0]), hw_iv(p, r->deps[1]), u32(uintptr_t(r->private_data)), &t);
    return snd_interval_refine(hw_iv(p, r->var), &t);
}
int rule_mulkdiv(snd_pcm_hw_params* p, snd_pcm_hw_rule* r) {
    snd_interval t;
    snd_interval_mulkdiv(hw_iv(p, r->deps[0]), u32(uintptr_t(r->private_data)), hw_iv(p, r->deps[1]), &t);
    return snd_interval_refine(hw_iv(p, r->var), &t);
}

// Drops formats whose physical width lies outside the current sample-bits range. Formats without a
// positive width are left in.
int rule_format(snd_pcm_hw_params* p, snd_pcm_hw_rule*) {
    snd_mask* m = hw_mask(p, SNDRV_PCM_HW_PARAM_FORMAT);
    const snd_interval* bits = hw_iv(p, SNDRV_PCM_HW_PARAM_SAMPLE_BITS);
    u64 keep = mask64(m);
    for (int f = 0; f <= SNDRV_PCM_FORMAT_LAST; ++f) {
        if (!(keep & (1ULL << f))) continue;
        int w = snd_pcm_format_physical_width(f);
        if (w <= 0) continue;
        if (u32(w) < bits->min || u32(w) > bits->max) keep &= ~(1ULL << f);
    }
    u64 old = mask64(m);
    m->bits[0] = u32(keep);
    m->bits[1] = u32(keep >> 32);
    if (!keep) return -EINVAL;
    return old != keep;
}

int rule_sample_bits(snd_pcm_hw_params* p, snd_pcm_hw_rule*) {
    // The counterpart of rule_format: the sample width is limited to the span of widths of the
    // remaining formats. Starting inverted makes a mask with no usable width fail in the refine.
    snd_interval t = {kMax, 0, 0, 0, 1, 0};
    u64 m = mask64(hw_mask(p, SNDRV_PCM_HW_PARAM_FORMAT));
    for (int f = 0; f <= SNDRV_PCM_FORMAT_LAST; ++f) {
        if (!(m & (1ULL << f))) continue;
        int w = snd_pcm_format_physical_width(f);
        if (w <= 0) continue;
        t.min = min(t.min, u32(w));
        t.max = max(t.max, u32(w));
    }
    return snd_interval_refine(hw_iv(p, SNDRV_PCM_HW_PARAM_SAMPLE_BITS), &t);
}

// The rate bits of the hardware description select entries of the table of known rates, bit k for
// entry k.
int rule_rate(snd_pcm_hw_params* p, snd_pcm_hw_rule* r) {
    auto* hw = static_cast<pcm_hardware*>(r->private_data);
    return snd_interval_list(hw_iv(p, SNDRV_PCM_HW_PARAM_RATE), snd_pcm_known_rates.count, snd_pcm_known_rates.list,
                             hw->rates);
}

// Reads the limit whenever the rule runs, so a later change of max_buffer_bytes is seen by the
// next refinement that runs it. Limits above 32 bits are cut to kMax.
int rule_buffer_bytes_max(snd_pcm_hw_params* p, snd_pcm_hw_rule* r) {
    auto* s = static_cast<snd_pcm_substream*>(r->private_data);
    snd_interval t = {0, u32(min(s->max_buffer_bytes, size_t(kMax))), 0, 0, 1, 0};
    return snd_interval_refine(hw_iv(p, SNDRV_PCM_HW_PARAM_BUFFER_BYTES), &t);
}

void* k(uintptr_t v) { return reinterpret_cast<void*>(v); }

}  // namespace

// Opens the runtime's constraints fully and installs the rules that tie the parameters together.
// It must run before snd_pcm_hw_constraints_complete, which narrows these sets and would have its
// work overwritten otherwise.
int snd_pcm_hw_constraints_init(snd_pcm_substream* s) {
    pcm_runtime* rt = s->runtime;
    snd_pcm_hw_constraints* c = &rt->hw_constraints;
    for (int m = 0; m < 3; ++m) {
        memset(&c->masks[m], 0, sizeof c->masks[m]);
        c->masks[m].bits[0] = c->masks[m].bits[1] = kMax;
    }
    for (auto& i : c->intervals) i = {0, kMax, 0, 0, 0, 0};
    static constexpr int integer_params[] = {SNDRV_PCM_HW_PARAM_CHANNELS, SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
                                             SNDRV_PCM_HW_PARAM_BUFFER_BYTES, SNDRV_PCM_HW_PARAM_SAMPLE_BITS,
                                             SNDRV_PCM_HW_PARAM_FRAME_BITS};
    // The remaining interval parameters may hold fractions at first; a period time, for instance,
    // is rarely a whole number of microseconds.
    for (int v : integer_params)
        c->intervals[v - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL].integer = 1;
    enum : int {
        FMT = SNDRV_PCM_HW_PARAM_FORMAT, SB = SNDRV_PCM_HW_PARAM_SAMPLE_BITS, FB = SNDRV_PCM_HW_PARAM_FRAME_BITS,
        CH = SNDRV_PCM_HW_PARAM_CHANNELS, RATE = SNDRV_PCM_HW_PARAM_RATE, PT = SNDRV_PCM_HW_PARAM_PERIOD_TIME,
        PS = SNDRV_PCM_HW_PARAM_PERIOD_SIZE, PB = SNDRV_PCM_HW_PARAM_PERIOD_BYTES, PER = SNDRV_PCM_HW_PARAM_PERIODS,
        BT = SNDRV_PCM_HW_PARAM_BUFFER_TIME, BS = SNDRV_PCM_HW_PARAM_BUFFER_SIZE, BB = SNDRV_PCM_HW_PARAM_BUFFER_BYTES,
    };
    struct row {
        int var;
        snd_pcm_hw_rule_func_t fn;
        uintptr_t konst;
        int a, b;
    };
    // An equation appears once for each parameter it can be solved for, so narrowing any one of
    // them reaches the others. Frame bits = sample bits * channels gives three rows. 8 converts
    // bits to bytes and 1000000 seconds to microseconds: 1024 frames of 32 bits make 1024 * 32 / 8
    // = 4096 bytes.
    static constexpr row rows[] = {
        {FMT, rule_format, 0, SB, -1},     {SB, rule_sample_bits, 0, FMT, SB}, {SB, rule_div, 0, FB, CH},
        {FB, rule_mul, 0, SB, CH},         {FB, rule_mulkdiv, 8, PB, PS},      {FB, rule_mulkdiv, 8, BB, BS},
        {CH, rule_div, 0, FB, SB},         {RATE, rule_mulkdiv, 1000000, PS, PT},
        {RATE, rule_mulkdiv, 1000000, BS, BT}, {PER, rule_div, 0, BS, PS}, {PS, rule_div, 0, BS, PER},
        {PS, rule_mulkdiv, 8, PB, FB},     {PS, rule_muldivk, 1000000, PT, RATE}, {BS, rule_mul, 0, PS, PER},
        {BS, rule_mulkdiv, 8, BB, FB},     {BS, rule_muldivk, 1000000, BT, RATE}, {PB, rule_muldivk, 8, PS, FB},
        {BB, rule_muldivk, 8, BS, FB},     {PT, rule_mulkdiv, 1000000, PS, RATE},
        {BT, rule_mulkdiv, 1000000, BS, RATE},
    };
    // A negative second operand marks a rule with one dependency.
    for (const row& r : rows) {
        int err = r.b < 0 ? snd_pcm_hw_rule_add(rt, 0, r.var, r.fn, k(r.konst), r.a, -1)
                          : snd_pcm_hw_rule_add(rt, 0, r.var, r.fn, k(r.konst), r.a, r.b, -1);
        if (err < 0) return err;
    }
    return 0;
}

// Narrows the open sets to what runtime->hw declares, so that description must be filled in first.
// A combination that leaves a set empty makes the call fail.
int snd_pcm_hw_constraints_complete(snd_pcm_substream* s) {
    pcm_runtime* rt = s->runtime;
    pcm_hardware* hw = &rt->hw;
    u64 access = 0;
    if (hw->info & SNDRV_PCM_INFO_INTERLEAVED) access |= 1ULL << SNDRV_PCM_ACCESS_RW_INTERLEAVED;
    if (hw->info & SNDRV_PCM_INFO_NONINTERLEAVED) access |= 1ULL << SNDRV_PCM_ACCESS_RW_NONINTERLEAVED;
    // Mapped access is offered only in the layouts the hardware also declares.
    if (hw->info & SNDRV_PCM_INFO_MMAP) {
        if (hw->info & SNDRV_PCM_INFO_INTERLEAVED) access |= 1ULL << SNDRV_PCM_ACCESS_MMAP_INTERLEAVED;
        if (hw->info & SNDRV_PCM_INFO_NONINTERLEAVED) access |= 1ULL << SNDRV_PCM_ACCESS_MMAP_NONINTERLEAVED;
        if (hw->info & SNDRV_PCM_INFO_COMPLEX) access |= 1ULL << SNDRV_PCM_ACCESS_MMAP_COMPLEX;
    }
    int err = snd_pcm_hw_constraint_mask64(rt, SNDRV_PCM_HW_PARAM_ACCESS, access);
    if (err < 0) return err;
    err = snd_pcm_hw_constraint_mask64(rt, SNDRV_PCM_HW_PARAM_FORMAT, hw->formats);
    if (err < 0) return err;
    // Leaves value 0 as the one permitted subformat.
    err = snd_pcm_hw_constraint_mask64(rt, SNDRV_PCM_HW_PARAM_SUBFORMAT, 1);
    if (err < 0) return err;
    struct {
        int var;
        size_t lo, hi;
    } ranges[] = {
        {SNDRV_PCM_HW_PARAM_CHANNELS, hw->channels_min, hw->channels_max},
        {SNDRV_PCM_HW_PARAM_RATE, hw->rate_min, hw->rate_max},
        {SNDRV_PCM_HW_PARAM_PERIOD_BYTES, hw->period_bytes_min, hw->period_bytes_max},
        {SNDRV_PCM_HW_PARAM_PERIODS, hw->periods_min, hw->periods_max},
        {SNDRV_PCM_HW_PARAM_BUFFER_BYTES, hw->period_bytes_min, hw->buffer_bytes_max},
    };
    // Negative results alone are errors; a positive one says that the limits became tighter, which
    // is the usual case.
    for (auto& r : ranges) {
        err = snd_pcm_hw_constraint_minmax(rt, r.var, unsigned(r.lo), unsigned(r.hi));
        if (err < 0) return err;
    }
    // A rule rather than a fixed limit, because max_buffer_bytes may change after this point.
    err = snd_pcm_hw_rule_add(rt, 0, SNDRV_PCM_HW_PARAM_BUFFER_BYTES, rule_buffer_bytes_max, s,
                              SNDRV_PCM_HW_PARAM_BUFFER_BYTES, -1);
    if (err < 0) return err;
    // A buffer that already exists also caps the size that can be requested.
    if (rt->dma_bytes) {
        err = snd_pcm_hw_constraint_minmax(rt, SNDRV_PCM_HW_PARAM_BUFFER_BYTES, 0, unsigned(rt->dma_bytes));
        if (err < 0) return err;
    }
    // With either flag set, rates outside the known table are allowed and only the minimum and
    // maximum apply.
    if (!(hw->rates & (SNDRV_PCM_RATE_KNOT | SNDRV_PCM_RATE_CONTINUOUS))) {
        err = snd_pcm_hw_rule_add(rt, 0, SNDRV_PCM_HW_PARAM_RATE, rule_rate, hw, SNDRV_PCM_HW_PARAM_RATE, -1);
        if (err < 0) return err;
    }
    ignore_result(snd_pcm_hw_constraint_integer(rt, SNDRV_PCM_HW_PARAM_PERIOD_SIZE));
    return 0;
}

// Narrows p to what the runtime admits. On entry rmask names the parameters changed since the last
// refinement; cmask collects those altered here and is not cleared first. rmask is reset only on
// success, and on failure p may be partly narrowed. The allocation may sleep, so the caller must
// be able to.
int snd_pcm_hw_refine(snd_pcm_substream* s, snd_pcm_hw_params* p) {
    pcm_runtime* rt = s->runtime;
    snd_pcm_hw_constraints* c = &rt->hw_constraints;
    p->info = 0;
    p->fifo_size = 0;
    // Derived values go stale when their source was changed, so they are dropped here and worked
    // out again at the end.
    if (p->rmask & (1u << SNDRV_PCM_HW_PARAM_SAMPLE_BITS)) p->msbits = 0;
    if (p->rmask & (1u << SNDRV_PCM_HW_PARAM_RATE)) p->rate_num = p->rate_den = 0;
    for (int v = SNDRV_PCM_HW_PARAM_FIRST_MASK; v <= SNDRV_PCM_HW_PARAM_LAST_MASK; ++v) {
        snd_mask* m = hw_mask(p, v);
        u64 old = mask64(m);
        // An empty set fails at once, even if rmask does not name it.
        if (!old) return -EINVAL;
        if (!(p->rmask & (1u << v))) continue;
        u64 now = old & mask64(&c->masks[v]);
        m->bits[0] = u32(now);
        m->bits[1] = u32(now >> 32);
        if (!now) {
            p->cmask |= 1u << v;
            return -EINVAL;
        }
        if (now != old) p->cmask |= 1u << v;
    }
    for (int v = SNDRV_PCM_HW_PARAM_FIRST_INTERVAL; v <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL; ++v) {
        snd_interval* i = hw_iv(p, v);
        if (i->empty) return -EINVAL;
        if (!(p->rmask & (1u << v))) continue;
        int changed = snd_interval_refine(i, &c->intervals[v - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL]);
        if (changed) p->cmask |= 1u << v;
        if (changed < 0) return changed;
    }
    // Each rule runs again only when a parameter it reads changed since.
    unsigned vstamps[SNDRV_PCM_HW_PARAM_LAST_INTERVAL + 1];
    // Requested parameters start at 1 and all rules at 0, so the first pass runs exactly the rules
    // that read a requested parameter or one narrowed earlier in the pass. Running stamps start at
    // 2, above both.
    for (int v = 0; v <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL; ++v) vstamps[v] = (p->rmask & (1u << v)) ? 1 : 0;
    auto* rstamps = static_cast<unsigned*>(kcalloc(c->rule_count ? c->rule_count : 1, sizeof(unsigned), GFP_KERNEL));
    if (!rstamps) return -ENOMEM;
    unsigned stamp = 2;
    bool again;
    // Repeats until a pass changes no parameter. This ends because the rules only shrink finite
    // sets.
    do {
        again = false;
        for (unsigned k = 0; k < c->rule_count; ++k) {
            snd_pcm_hw_rule* r = &c->rules[k];
            if (r->cond && !(r->cond & p->flags)) continue;
            bool run = false;
            for (int d = 0; d < 4 && r->deps[d] >= 0; ++d)
                if (vstamps[r->deps[d]] > rstamps[k]) {
                    run = true;
                    break;
                }
            if (!run) continue;
            int changed = r->func(p, r);
            // Rule and target get the same stamp. A rule that reads its own target, run at stamp
            // 5, leaves both at 5 and is therefore not woken by its own change, while other
            // readers with older stamps are.
            rstamps[k] = stamp;
            if (changed && r->var >= 0) {
                p->cmask |= 1u << r->var;
                vstamps[r->var] = stamp;
                again = true;
            }
            // The failing parameter is already in cmask by now, so the caller can tell which one
            // became empty.
            if (changed < 0) {
                kfree(rstamps);
                return changed;
            }
            stamp++;
        }
    } while (again);
    kfree(rstamps);
    // No msbits rule applied, so all bits of a settled sample width count as significant.
    if (!p->msbits) {
        snd_interval* i = hw_iv(p, SNDRV_PCM_HW_PARAM_SAMPLE_BITS);
        if (interval_single(i)) p->msbits = i->min;
    }
    // No ratio rule supplied an exact fraction, so a settled rate is reported as itself over 1.
    if (!p->rate_den) {
        snd_interval* i = hw_iv(p, SNDRV_PCM_HW_PARAM_RATE);
        if (interval_single(i)) {
            p->rate_num = i->min;
            p->rate_den = 1;
        }
    }
    if (!p->info) {
        p->info = rt->hw.info & ~(SNDRV_PCM_INFO_FIFO_IN_FRAMES | SNDRV_PCM_INFO_DRAIN_TRIGGER);
        if (!(rt->hw.info & SNDRV_PCM_INFO_MMAP)) p->info &= ~(SNDRV_PCM_INFO_MMAP | SNDRV_PCM_INFO_MMAP_VALID);
    }
    if (!p->fifo_size) {
        u64 fm = mask64(hw_mask(p, SNDRV_PCM_HW_PARAM_FORMAT));
        snd_interval* ch = hw_iv(p, SNDRV_PCM_HW_PARAM_CHANNELS);
        // True once one format bit is left, lowest and highest being the same, and the channel
        // count is a single value. Only then is the driver asked for its FIFO size.
        if (fm && __builtin_ctzll(fm) == 63 - __builtin_clzll(fm) && ch->min == ch->max - (ch->openmax ? 1 : 0)) {
            int err = s->ops->ioctl(s, SNDRV_PCM_IOCTL1_FIFO_SIZE, p);
            if (err < 0) return err;
        }
    }
    p->rmask = 0;
    return 0;
}
EXPORT_SYMBOL(snd_pcm_hw_refine);

namespace {

// Reduces one parameter to its first or last value and reports 1 if that changed it. It marks the
// parameter in rmask but does not refine, so dependent parameters are stale until
// snd_pcm_hw_refine runs.
int param_first_last(snd_pcm_hw_params* p, int var, bool last) {
    int changed = 0;
    if (is_mask(var)) {
        snd_mask* m = hw_mask(p, var);
        u64 v = mask64(m);
        // v & (v - 1) clears the lowest set bit, so a non-zero result means at least two values
        // remain. v & -v below isolates the lowest one.
        if (v && (v & (v - 1))) {
            u64 keep = last ? 1ULL << (63 - __builtin_clzll(v)) : v & -v;
            m->bits[0] = u32(keep);
            m->bits[1] = u32(keep >> 32);
            changed = 1;
        }
    } else if (is_interval(var)) {
        snd_interval* i = hw_iv(p, var);
        if (i->empty) {
            changed = -EINVAL;
        } else if (!interval_single(i)) {
            if (last) {
                // Keeps the fraction of an open end: the last value of [5, 9) becomes (8, 9),
                // which counts as single and reads as 8 and a bit. The first value of (5, 9]
                // likewise becomes (5, 6).
                i->min = i->max;
                i->openmin = i->openmax;
                if (i->openmin) i->min--;
            } else {
                i->max = i->min;
                i->openmax = i->openmin;
                if (i->openmax) i->max++;
            }
            changed = 1;
        }
    } else {
        return -EINVAL;
    }
    // The -EINVAL of an empty interval counts as a change too, so the failure is marked in both
    // masks.
    if (changed) {
        p->cmask |= 1u << var;
        p->rmask |= 1u << var;
    }
    return changed;
}

}  // namespace

// Fails with -EINVAL if more than one value remains. For an interval, dir is set to 1 when the
// true value lies slightly above the returned integer, as with (21333, 21334). The const is cast
// away only to share the accessors; nothing is written.
int snd_pcm_hw_param_value(const snd_pcm_hw_params* params, int var, int* dir) {
    auto* p = const_cast<snd_pcm_hw_params*>(params);
    if (is_mask(var)) {
        u64 v = mask64(hw_mask(p, var));
        if (v & (v - 1)) return -EINVAL;
        if (dir) *dir = 0;
        return v ? __builtin_ctzll(v) : 0;
    }
    if (!is_interval(var)) return -EINVAL;
    snd_interval* i = hw_iv(p, var);
    if (!interval_single(i)) return -EINVAL;
    if (dir) *dir = i->openmin;
    return int(i->min);
}
EXPORT_SYMBOL(snd_pcm_hw_param_value);

int _snd_pcm_hw_param_first(snd_pcm_hw_params* params, int var) { return param_first_last(params, var, false); }
int _snd_pcm_hw_param_last(snd_pcm_hw_params* params, int var) { return param_first_last(params, var, true); }

namespace {
// Fixes one parameter, lets the consequences spread, then reads it back. Refinement may also
// handle changes already pending in rmask, and is skipped when there are none.
int param_pick(snd_pcm_substream* s, snd_pcm_hw_params* p, int var, int* dir, bool last) {
    int err = param_first_last(p, var, last);
    if (err < 0) return err;
    if (p->rmask) {
        err = snd_pcm_hw_refine(s, p);
        if (err < 0) return err;
    }
    return snd_pcm_hw_param_value(p, var, dir);
}
}  // namespace

int snd_pcm_hw_param_first(snd_pcm_substream* s, snd_pcm_hw_params* params, int var, int* dir) {
    return param_pick(s, params, var, dir, false);
}
EXPORT_SYMBOL(snd_pcm_hw_param_first);

int snd_pcm_hw_param_last(snd_pcm_substream* s, snd_pcm_hw_params* params, int var, int* dir) {
    return param_pick(s, params, var, dir, true);
}
EXPORT_SYMBOL(snd_pcm_hw_param_last);

// Empties a parameter on purpose, so that the next refinement of p fails with -EINVAL.
void _snd_pcm_hw_param_setempty(snd_pcm_hw_params* params, int var) {
    if (is_mask(var))
        memset(hw_mask(params, var), 0, sizeof(snd_mask));
    else if (is_interval(var))
        hw_iv(params, var)->empty = 1;
    else
        return;
    params->cmask |= 1u << var;
    params->rmask |= 1u << var;
}
EXPORT_SYMBOL(_snd_pcm_hw_param_setempty);

// The starting point of a negotiation: every set is fully open and every parameter is flagged as
// changed, so the first refinement applies all the constraints. 0x7 covers the three masks, 0xFFF
// the twelve intervals.
void _snd_pcm_hw_params_any(snd_pcm_hw_params* params) {
    memset(params, 0, sizeof *params);
    for (auto& m : params->masks) m.bits[0] = m.bits[1] = kMax;
    for (auto& i : params->intervals) i = {0, kMax, 0, 0, 0, 0};
    params->cmask = params->rmask = 0x7u | (0xFFFu << SNDRV_PCM_HW_PARAM_FIRST_INTERVAL);
    params->info = kMax;
}
EXPORT_SYMBOL(_snd_pcm_hw_params_any);

// Fixes the parameters one after another, refining after each change so that later choices are
// made from what earlier ones left open. The order is therefore a priority: access and format win
// over buffer size. On failure p keeps the choices made so far.
int snd_pcm_hw_params_choose(snd_pcm_substream* s, snd_pcm_hw_params* p) {
    static constexpr int order[] = {
        SNDRV_PCM_HW_PARAM_ACCESS,      SNDRV_PCM_HW_PARAM_FORMAT,      SNDRV_PCM_HW_PARAM_SUBFORMAT,
        SNDRV_PCM_HW_PARAM_CHANNELS,    SNDRV_PCM_HW_PARAM_RATE,        SNDRV_PCM_HW_PARAM_PERIOD_TIME,
        SNDRV_PCM_HW_PARAM_BUFFER_SIZE, SNDRV_PCM_HW_PARAM_TICK_TIME,
    };
    for (int var : order) {
        // Takes the smallest value for all but the buffer size, which is made as large as the
        // earlier choices allow.
        int err = param_first_last(p, var, var == SNDRV_PCM_HW_PARAM_BUFFER_SIZE);
        if (err < 0) return err;
        if (p->rmask) {
            err = snd_pcm_hw_refine(s, p);
            if (err < 0) return err;
        }
        // Stops if refinement did not leave the parameter with one readable value.
        if (snd_pcm_hw_param_value(p, var, nullptr) < 0) return -EINVAL;
    }
    return 0;
}
