// The regulatory core: the current domain, hints from the core, users,
// drivers and country elements processed one at a time, the request to
// the user-space agent by uevent, the agent's answer, and the per-channel
// flags and power every registered device gets from the rules.
#include "core.h"

#include <ulvek/bug.h>
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/kobject.h>
#include <ulvek/moduleparam.h>
#include <ulvek/platform_device.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

// The world domain's storage: a domain record with its rules in place.
struct world_regdom_storage {
    // The members up to reg_rules must keep the order and types of ieee80211_regdomain, because
    // world_regdom hands this storage out under that type.
    rcu_head rcu_head_;
    u32 n_reg_rules;
    char alpha2[2];
    u32 dfs_region;
    ieee80211_reg_rule reg_rules[8];
};
static_assert(__builtin_offsetof(world_regdom_storage, reg_rules) == __builtin_offsetof(ieee80211_regdomain, reg_rules));
// Rules count in kHz and channels in MHz. The largest rule edge here, 63720 MHz, becomes 63720000
// and fits a u32 easily.
constexpr u32 mhz(u32 f) { return f * 1000; }
// The world domain: what every country allows, passive where some do not.
constinit world_regdom_storage world_regdom_s = {
    {}, 8, {'0', '0'}, 0,
    {
        {{mhz(2402), mhz(2472), mhz(40)}, {600, 2000}, 0, 0},
        {{mhz(2457), mhz(2482), mhz(40)}, {600, 2000}, NL80211_RRF_NO_IR, 0},
        {{mhz(2474), mhz(2494), mhz(20)}, {600, 2000}, NL80211_RRF_NO_IR | NL80211_RRF_NO_OFDM, 0},
        {{mhz(5170), mhz(5250), mhz(160)}, {600, 2000}, NL80211_RRF_NO_IR, 0},
        {{mhz(5250), mhz(5330), mhz(160)}, {600, 2000}, NL80211_RRF_NO_IR | NL80211_RRF_DFS, 0},
        {{mhz(5490), mhz(5730), mhz(160)}, {600, 2000}, NL80211_RRF_NO_IR | NL80211_RRF_DFS, 0},
        {{mhz(5735), mhz(5835), mhz(80)}, {600, 2000}, NL80211_RRF_NO_IR, 0},
        {{mhz(57240), mhz(63720), mhz(2160)}, {0, 0}, 0, 0},
    },
};
// This record is static, so it must not reach kfree; rcu_free_regdom compares against this pointer
// to leave it alone.
const ieee80211_regdomain* world_regdom() { return reinterpret_cast<const ieee80211_regdomain*>(&world_regdom_s); }

// The domain in force. It may be the same record as cfg80211_world_regdom or the static world
// domain, so code that replaces it compares the pointers before freeing either.
const ieee80211_regdomain* cfg80211_regdomain;
const ieee80211_regdomain* cfg80211_world_regdom;
// The request in place before any hint and again after a restore. It is static, so
// reg_free_request and reg_update_last_request both leave it unfreed.
constinit regulatory_request core_request_world = {{}, -1, NL80211_REGDOM_SET_BY_CORE, 0, {'0', '0'}, 0, false, true, 0, {}};
// The hint being answered or the last one answered. Its processed flag decides whether set_regdom
// accepts an answer and whether reg_todo may start the next hint.
regulatory_request* last_request = &core_request_world;
LIST_HEAD(reg_requests_list);
// Guards reg_requests_list and also each device's requested_regd, which
// __regulatory_set_wiphy_regd fills and the regulatory work empties.
constinit spinlock reg_requests_lock = {};
// Beacons heard but not yet applied to the devices, guarded by reg_pending_beacons_lock. reg_todo
// moves them on to reg_beacon_list.
LIST_HEAD(reg_pending_beacons);
// Beacons already applied, kept so that wiphy_update_regulatory can apply them again after it
// rebuilds a device's channels. The list is changed only with the RTNL held.
LIST_HEAD(reg_beacon_list);
constinit spinlock reg_pending_beacons_lock = {};
// The country the user last asked for, used again after a restore. The value 97 stands for no
// choice; its digits fail is_an_alpha2, so it is not sent on as a hint.
char user_alpha2[2] = {'9', '7'};
bool reg_is_indoor;
// The device whose kobject carries the uevent to the agent. While it is null, call_crda returns
// -ENODEV.
platform_device* reg_pdev;
char* ieee80211_regdom = const_cast<char*>("00");

// Holds a copy of the channel, so the entry does not depend on the device that heard the beacon.
// Matching uses the copy's band and center frequency.
struct reg_beacon {
    list_link list;
    ieee80211_channel chan;
};

void reg_todo(work_item*);
void reg_timeout_work(work_item*);
// Runs reg_todo, which handles queued hints, pending beacons and self-managed domains in one pass.
work_item reg_work;
// Armed when a user's hint goes to the agent, or with no delay when the device an answer was meant
// for has gone.
delayed_work reg_timeout;
delayed_work reg_check_chans;

// mod_delayed_work restarts a running delay, so several rule changes in a row lead to one check, a
// minute after the last of them.
void reg_check_channels() {
    mod_delayed_work(system_power_efficient_wq, &reg_check_chans, msecs_to_jiffies(60 * 1000));
}

// A null on either side compares as different, even when both are null.
bool alpha2_equal(const char* a, const char* b) { return a && b && a[0] == b[0] && a[1] == b[1]; }
bool is_an_alpha2(const char* a) { return a && isalpha(a[0]) && isalpha(a[1]); }
// Also true while no domain is in force, so a first hint counts as a change.
bool regdom_changes(const char* alpha2) {
    return !cfg80211_regdomain || !alpha2_equal(cfg80211_regdomain->alpha2, alpha2);
}

// Readers may still hold the old domain under RCU, so it is freed after a grace period. Null and
// the static world domain are accepted and skipped. The caller must already have replaced the
// pointer or be about to.
void rcu_free_regdom(const ieee80211_regdomain* r) {
    if (!r || r == world_regdom()) return;
    kfree_rcu(const_cast<ieee80211_regdomain*>(r), rcu_head_);
}

// Skips a request that has become last_request, since others still read it;
// reg_update_last_request frees that one when its successor arrives.
void reg_free_request(regulatory_request* req) {
    if (req == &core_request_world) return;
    if (req != last_request) kfree(req);
}

// Takes over the request. The old one is freed after a grace period because
// reg_last_request_cell_base and regulatory_hint_country_ie read it under RCU without needing the
// RTNL.
void reg_update_last_request(regulatory_request* req) {
    if (last_request == req) return;
    regulatory_request* old = last_request;
    last_request = req;
    if (old != &core_request_world) kfree_rcu(old, rcu_head_);
}

// The rules lie directly behind the record, so the size depends on n_reg_rules. The caller owns
// the copy and gets null when memory runs out.
ieee80211_regdomain* reg_copy_regd(const ieee80211_regdomain* src) {
    size_t size = sizeof(*src) + src->n_reg_rules * sizeof(ieee80211_reg_rule);
    auto* rd = static_cast<ieee80211_regdomain*>(kzalloc(size, GFP_KERNEL));
    if (rd) memcpy(rd, src, size);
    return rd;
}

bool is_valid_reg_rule(const ieee80211_reg_rule* rule) {
    const ieee80211_freq_range* r = &rule->freq_range;
    // The order of the edges is tested before the subtraction, which would otherwise wrap around
    // in unsigned arithmetic.
    if (!r->start_freq_khz || r->end_freq_khz <= r->start_freq_khz) return false;
    u32 width = r->end_freq_khz - r->start_freq_khz;
    // A rule cannot promise more bandwidth than it spans: 5735 to 5755 MHz with 40 MHz is refused,
    // with 20 MHz accepted.
    return r->max_bandwidth_khz <= width;
}

// A domain without rules is invalid, as is one with more than NL80211_MAX_SUPP_REG_RULES. One bad
// rule refuses the whole domain.
bool is_valid_rd(const ieee80211_regdomain* rd) {
    if (!rd->n_reg_rules) return false;
    if (WARN_ON(rd->n_reg_rules > NL80211_MAX_SUPP_REG_RULES)) return false;
    for (u32 i = 0; i < rd->n_reg_rules; i++)
        if (!is_valid_reg_rule(&rd->reg_rules[i])) return false;
    return true;
}

// Tells whether the rule speaks about the frequency's band at all: an edge must lie within 2 GHz,
// or within 10 GHz for frequencies above 45 GHz. For 5180 MHz the rule from 2402 to 2472 is at
// least 2708 MHz away and so belongs to another band.
bool freq_in_rule_band(const ieee80211_freq_range* r, u32 freq_khz) {
    u32 limit = freq_khz > mhz(45000) ? mhz(10000) : mhz(2000);
    auto dist = [](u32 a, u32 b) { return a > b ? a - b : b - a; };
    return dist(freq_khz, r->start_freq_khz) <= limit || dist(freq_khz, r->end_freq_khz) <= limit;
}

// Failure comes back as an error pointer, not null. -ERANGE means the domain has no rule near the
// band; -EINVAL means it covers the band but not this channel, or that there is no domain. In the
// world domain 2467 MHz needs 2457 to 2477, which overruns the first rule's 2472, so the second
// rule is returned.
const ieee80211_reg_rule* freq_reg_info_regd(u32 center_freq_khz, const ieee80211_regdomain* regd) {
    if (!regd) return static_cast<const ieee80211_reg_rule*>(ERR_PTR(-EINVAL));
    bool band_rule_found = false;
    for (u32 i = 0; i < regd->n_reg_rules; i++) {
        const ieee80211_reg_rule* rr = &regd->reg_rules[i];
        if (!band_rule_found) band_rule_found = freq_in_rule_band(&rr->freq_range, center_freq_khz);
        // The first rule a 20 MHz channel at the frequency fits in wholly.
        if (band_rule_found && rr->freq_range.start_freq_khz + mhz(10) <= center_freq_khz &&
            center_freq_khz + mhz(10) <= rr->freq_range.end_freq_khz)
            return rr;
    }
    return static_cast<const ieee80211_reg_rule*>(ERR_PTR(band_rule_found ? -EINVAL : -ERANGE));
}

}  // namespace

// Finds how wide a channel may be when adjoining rules are joined. The rule must point into rd's
// own array, since it is found by address; a copy gives 0. The rules must be sorted by frequency,
// because each search stops at the first gap.
u32 reg_get_max_bandwidth(const ieee80211_regdomain* rd, const ieee80211_reg_rule* rule) {
    int idx = -1;
    for (u32 i = 0; i < rd->n_reg_rules; i++)
        if (&rd->reg_rules[i] == rule) idx = static_cast<int>(i);
    if (idx < 0) return 0;
    u32 start = rule->freq_range.start_freq_khz, end = rule->freq_range.end_freq_khz;
    for (int i = idx - 1; i >= 0; i--) {
        if (rd->reg_rules[i].freq_range.end_freq_khz < start) break;
        start = rd->reg_rules[i].freq_range.start_freq_khz;
    }
    // In the world domain the rule from 5170 to 5250 touches the one from 5250 to 5330, and the
    // next starts at 5490. The joined span is 160 MHz.
    for (u32 i = static_cast<u32>(idx) + 1; i < rd->n_reg_rules; i++) {
        if (rd->reg_rules[i].freq_range.start_freq_khz > end) break;
        end = rd->reg_rules[i].freq_range.end_freq_khz;
    }
    u32 bw = end - start;
    // The rule's own flags still limit the joined width, from the widest step down. Forbidding 40
    // MHz on just one side does not, since the other side remains.
    if ((rule->flags & NL80211_RRF_NO_160MHZ) && bw > mhz(80)) bw = mhz(80);
    if ((rule->flags & NL80211_RRF_NO_80MHZ) && bw > mhz(40)) bw = mhz(40);
    if ((rule->flags & NL80211_RRF_NO_HT40MINUS) && (rule->flags & NL80211_RRF_NO_HT40PLUS) && bw > mhz(20))
        bw = mhz(20);
    return bw;
}

namespace {

// The part of two rules both allow; false when nothing valid is left.
bool reg_rules_intersect(const ieee80211_regdomain* rd1, const ieee80211_regdomain* rd2,
                         const ieee80211_reg_rule* rule1, const ieee80211_reg_rule* rule2,
                         ieee80211_reg_rule* out) {
    const ieee80211_freq_range *r1 = &rule1->freq_range, *r2 = &rule2->freq_range;
    ieee80211_freq_range* r = &out->freq_range;
    // The overlap runs from the higher start to the lower end. For ranges that do not meet, end is
    // not above start and the final validity test returns false.
    r->start_freq_khz = r1->start_freq_khz > r2->start_freq_khz ? r1->start_freq_khz : r2->start_freq_khz;
    r->end_freq_khz = r1->end_freq_khz < r2->end_freq_khz ? r1->end_freq_khz : r2->end_freq_khz;
    // An automatic-bandwidth rule is taken at the width its neighbours allow, computed in its own
    // domain, before the smaller of the two is chosen.
    u32 bw1 = rule1->flags & NL80211_RRF_AUTO_BW ? reg_get_max_bandwidth(rd1, rule1) : r1->max_bandwidth_khz;
    u32 bw2 = rule2->flags & NL80211_RRF_AUTO_BW ? reg_get_max_bandwidth(rd2, rule2) : r2->max_bandwidth_khz;
    r->max_bandwidth_khz = bw1 < bw2 ? bw1 : bw2;
    // Flags are restrictions, so either rule's apply to the result. Automatic bandwidth is a
    // permission instead and survives only when both rules carry it.
    out->flags = rule1->flags | rule2->flags;
    if (!(rule1->flags & rule2->flags & NL80211_RRF_AUTO_BW)) out->flags &= ~NL80211_RRF_AUTO_BW;
    // The overlap can be narrower than both rules allow. Two 80 MHz rules that share 5210 to 5250
    // are left with 40 MHz. Without this cut is_valid_reg_rule would refuse the overlap.
    if (r->end_freq_khz > r->start_freq_khz && r->max_bandwidth_khz > r->end_freq_khz - r->start_freq_khz)
        r->max_bandwidth_khz = r->end_freq_khz - r->start_freq_khz;
    const ieee80211_power_rule *p1 = &rule1->power_rule, *p2 = &rule2->power_rule;
    out->power_rule.max_eirp = p1->max_eirp < p2->max_eirp ? p1->max_eirp : p2->max_eirp;
    out->power_rule.max_antenna_gain =
        p1->max_antenna_gain < p2->max_antenna_gain ? p1->max_antenna_gain : p2->max_antenna_gain;
    // The longer availability check satisfies both rules.
    out->dfs_cac_ms = rule1->dfs_cac_ms > rule2->dfs_cac_ms ? rule1->dfs_cac_ms : rule2->dfs_cac_ms;
    return is_valid_reg_rule(out);
}

// Whether rule a allows at least what b does, with the same flags.
bool rule_contains(const ieee80211_reg_rule* a, const ieee80211_reg_rule* b) {
    // The range and width of a must cover b's, but its power limits may be no higher than b's.
    // Letting a stand in for b therefore does not raise the allowed power.
    return a->flags == b->flags && a->power_rule.max_antenna_gain <= b->power_rule.max_antenna_gain &&
           a->power_rule.max_eirp <= b->power_rule.max_eirp &&
           a->freq_range.start_freq_khz <= b->freq_range.start_freq_khz &&
           a->freq_range.end_freq_khz >= b->freq_range.end_freq_khz &&
           a->freq_range.max_bandwidth_khz >= b->freq_range.max_bandwidth_khz;
}

// Keeps the result short: a rule covered by a stored one is dropped, and one that covers a stored
// rule takes its place.
void add_intersected_rule(ieee80211_regdomain* rd, const ieee80211_reg_rule* rule) {
    for (u32 i = 0; i < rd->n_reg_rules; i++) {
        if (rule_contains(&rd->reg_rules[i], rule)) return;
        if (rule_contains(rule, &rd->reg_rules[i])) {
            rd->reg_rules[i] = *rule;
            return;
        }
    }
    // Cannot overrun the array: regdom_intersect sized it for every valid pair, and dropping or
    // replacing uses fewer places.
    rd->reg_rules[rd->n_reg_rules++] = *rule;
}

}  // namespace

// Builds a new domain, owned by the caller, from what both domains allow. Null means a missing or
// empty input, no common rule, or no memory; callers cannot tell these apart.
ieee80211_regdomain* regdom_intersect(const ieee80211_regdomain* rd1, const ieee80211_regdomain* rd2) {
    if (!rd1 || !rd2 || !rd1->n_reg_rules || !rd2->n_reg_rules) return nullptr;
    ieee80211_reg_rule rule;
    u32 num = 0;
    // A first pass counts the valid pairs for the allocation and the second repeats the same test
    // to fill it, so neither input may change in between.
    for (u32 x = 0; x < rd1->n_reg_rules; x++)
        for (u32 y = 0; y < rd2->n_reg_rules; y++)
            if (reg_rules_intersect(rd1, rd2, &rd1->reg_rules[x], &rd2->reg_rules[y], &rule)) num++;
    if (!num) return nullptr;
    auto* rd = static_cast<ieee80211_regdomain*>(
        kzalloc(sizeof(ieee80211_regdomain) + num * sizeof(ieee80211_reg_rule), GFP_KERNEL));
    if (!rd) return nullptr;
    for (u32 x = 0; x < rd1->n_reg_rules; x++)
        for (u32 y = 0; y < rd2->n_reg_rules; y++)
            if (reg_rules_intersect(rd1, rd2, &rd1->reg_rules[x], &rd2->reg_rules[y], &rule))
                add_intersected_rule(rd, &rule);
    // The code 98 marks an intersection; print_regdomain looks for it. As it is no country,
    // regdom_changes reports a change for any country hinted later.
    rd->alpha2[0] = '9';
    rd->alpha2[1] = '8';
    // DFS rules of differing regions cannot be merged, so the region becomes 0, which
    // print_regdomain shows as unset.
    rd->dfs_region = rd1->dfs_region == rd2->dfs_region ? rd1->dfs_region : 0;
    return rd;
}

namespace {

u32 map_regdom_flags(u32 rd_flags) {
    u32 f = 0;
    // Channels have one flag for both kinds of rule, so a ban on IBSS alone also stops other
    // initiated radiation.
    if (rd_flags & (NL80211_RRF_NO_IR | NL80211_RRF_NO_IBSS)) f |= IEEE80211_CHAN_NO_IR;
    if (rd_flags & NL80211_RRF_DFS) f |= IEEE80211_CHAN_RADAR;
    if (rd_flags & NL80211_RRF_NO_OFDM) f |= IEEE80211_CHAN_NO_OFDM;
    if (rd_flags & NL80211_RRF_NO_OUTDOOR) f |= IEEE80211_CHAN_INDOOR_ONLY;
    if (rd_flags & NL80211_RRF_GO_CONCURRENT) f |= IEEE80211_CHAN_GO_CONCURRENT;
    if (rd_flags & NL80211_RRF_NO_HT40MINUS) f |= IEEE80211_CHAN_NO_HT40MINUS;
    if (rd_flags & NL80211_RRF_NO_HT40PLUS) f |= IEEE80211_CHAN_NO_HT40PLUS;
    if (rd_flags & NL80211_RRF_NO_80MHZ) f |= IEEE80211_CHAN_NO_80MHZ;
    if (rd_flags & NL80211_RRF_NO_160MHZ) f |= IEEE80211_CHAN_NO_160MHZ;
    return f;
}

// Turns the rule's width into bans on wider channels. A 40 MHz rule forbids 80 and 160; a 20 MHz
// rule forbids 40 as well. Automatic-bandwidth rules use the joined width of their neighbours, so
// regd must be the domain that holds the rule.
u32 bw_flags_for(const ieee80211_regdomain* regd, const ieee80211_reg_rule* rule) {
    u32 bw = rule->freq_range.max_bandwidth_khz;
    if (rule->flags & NL80211_RRF_AUTO_BW) bw = reg_get_max_bandwidth(regd, rule);
    u32 f = 0;
    if (bw < mhz(40)) f |= IEEE80211_CHAN_NO_HT40;
    if (bw < mhz(80)) f |= IEEE80211_CHAN_NO_80MHZ;
    if (bw < mhz(160)) f |= IEEE80211_CHAN_NO_160MHZ;
    return f;
}

// A device's own domain comes first, unless the last request came from the user or a country
// element. The choice depends on last_request, so that must be updated before the channels are.
const ieee80211_regdomain* reg_rules_for(wiphy* w) {
    regulatory_request* lr = last_request;
    if (lr->initiator != NL80211_REGDOM_SET_BY_USER && lr->initiator != NL80211_REGDOM_SET_BY_COUNTRY_IE && w->regd)
        return w->regd;
    return cfg80211_regdomain;
}

void handle_channel(wiphy* w, nl80211_reg_initiator initiator, ieee80211_channel* chan) {
    // Starts from the flags the device declared, not the present ones, so bans from an earlier
    // domain do not pile up.
    u32 flags = chan->orig_flags;
    const ieee80211_regdomain* regd = reg_rules_for(w);
    const ieee80211_reg_rule* rule = freq_reg_info_regd(mhz(chan->center_freq), regd);
    regulatory_request* lr = last_request;
    // True when the last request is this strict device's own. Its rules then become the new
    // baseline, overwriting the orig_ values.
    bool strict_own = lr->initiator == NL80211_REGDOM_SET_BY_DRIVER && lr->wiphy_idx == get_wiphy_idx(w) &&
                      (w->regulatory_flags & REGULATORY_STRICT_REG);
    if (IS_ERR(rule)) {
        // A country element whose domain has no rules for the channel's band says nothing about
        // it, so the channel stays as it is.
        if (initiator == NL80211_REGDOM_SET_BY_COUNTRY_IE && PTR_ERR(rule) == -ERANGE) return;
        // Also written to the declared flags, so the channel stays disabled when later domains
        // rebuild from them.
        if (strict_own) chan->orig_flags |= IEEE80211_CHAN_DISABLED;
        chan->flags |= IEEE80211_CHAN_DISABLED;
        return;
    }
    u32 bw_flags = bw_flags_for(regd, rule);
    u32 mapped = map_regdom_flags(rule->flags);
    // Rules count in hundredths of a dB, channels in whole ones: 2000 becomes 20, and 600 becomes
    // 6.
    int gain = static_cast<int>(rule->power_rule.max_antenna_gain / 100);
    int eirp = static_cast<int>(rule->power_rule.max_eirp / 100);
    if (strict_own) {
        chan->flags = chan->orig_flags = mapped | bw_flags;
        chan->max_antenna_gain = chan->orig_mag = gain;
        chan->max_reg_power = chan->max_power = chan->orig_mpwr = eirp;
        if (chan->flags & IEEE80211_CHAN_RADAR) chan->dfs_cac_ms = rule->dfs_cac_ms ? rule->dfs_cac_ms : 60000;
        return;
    }
    chan->dfs_state = 0;
    chan->dfs_state_entered = jiffies;
    // Cleared so that the beacons replayed afterwards by wiphy_update_regulatory can lift the ban
    // on transmitting again; handle_reg_beacon skips channels where it is set.
    chan->beacon_found = false;
    chan->flags = flags | bw_flags | mapped;
    chan->max_antenna_gain = chan->orig_mag < gain ? chan->orig_mag : gain;
    chan->max_reg_power = eirp;
    // A radar rule without a check time gets 60000 ms, one minute.
    if (chan->flags & IEEE80211_CHAN_RADAR) chan->dfs_cac_ms = rule->dfs_cac_ms ? rule->dfs_cac_ms : 60000;
    // A zero orig_mpwr means there is no device limit to respect. Otherwise the lower limit wins:
    // 17 against a rule's 20 gives 17. A device that follows the country element's power takes the
    // rule's value even above its own.
    if (!chan->orig_mpwr ||
        (initiator == NL80211_REGDOM_SET_BY_COUNTRY_IE && (w->regulatory_flags & REGULATORY_COUNTRY_IE_FOLLOW_POWER)))
        chan->max_power = chan->max_reg_power;
    else
        chan->max_power = chan->orig_mpwr < chan->max_reg_power ? chan->orig_mpwr : chan->max_reg_power;
}

// A beacon shows that someone already transmits on the channel, so while world rules apply the
// device may transmit too. Outside world roaming the rules of the country stand.
void handle_reg_beacon(wiphy* w, ieee80211_channel* chan, const reg_beacon* rb) {
    if (chan->center_freq != rb->chan.center_freq || chan->beacon_found) return;
    // Set before the tests below, so it also records the beacon on devices that refuse such hints.
    chan->beacon_found = true;
    if (w->regulatory_flags & REGULATORY_DISABLE_BEACON_HINTS) return;
    bool world_roaming = (cfg80211_regdomain && is_world_regdom(cfg80211_regdomain->alpha2)) ||
                         (w->regd && is_world_regdom(w->regd->alpha2)) ||
                         (last_request->initiator != NL80211_REGDOM_SET_BY_COUNTRY_IE &&
                          (w->regulatory_flags & REGULATORY_CUSTOM_REG));
    if (!world_roaming || !(chan->flags & IEEE80211_CHAN_NO_IR)) return;
    // The event shows the channel before and after, so the old state is copied before the flag
    // goes.
    ieee80211_channel before = *chan;
    chan->flags &= ~IEEE80211_CHAN_NO_IR;
    nl80211_send_beacon_hint_event(w, &before, chan);
}

void wiphy_update_beacon_reg(wiphy* w, const reg_beacon* rb) {
    ieee80211_supported_band* sband = w->bands[rb->chan.band];
    if (!sband) return;
    for (int i = 0; i < sband->n_channels; i++) handle_reg_beacon(w, &sband->channels[i], rb);
}

// Decides 40 MHz use from the neighbours 20 MHz below and above. It reads their flags, so it must
// run after the whole band has been updated.
void reg_process_ht_flags(wiphy* w) {
    for (int b = 0; b < IEEE80211_NUM_BANDS; b++) {
        ieee80211_supported_band* sband = w->bands[b];
        if (!sband) continue;
        for (int i = 0; i < sband->n_channels; i++) {
            ieee80211_channel* c = &sband->channels[i];
            // IEEE80211_CHAN_NO_HT40 covers both sides, so it counts only when both bits are set.
            // Such a channel, or a disabled one, cannot pair at all.
            if ((c->flags & IEEE80211_CHAN_DISABLED) || (c->flags & IEEE80211_CHAN_NO_HT40) == IEEE80211_CHAN_NO_HT40) {
                c->flags |= IEEE80211_CHAN_NO_HT40;
                continue;
            }
            ieee80211_channel *below = nullptr, *above = nullptr;
            for (int j = 0; j < sband->n_channels; j++) {
                ieee80211_channel* o = &sband->channels[j];
                if (o->center_freq + 20 == c->center_freq) below = o;
                if (o->center_freq == c->center_freq + 20) above = o;
            }
            auto usable = [](ieee80211_channel* o) {
                return o && !(o->flags & IEEE80211_CHAN_DISABLED) &&
                       (o->flags & IEEE80211_CHAN_NO_HT40) != IEEE80211_CHAN_NO_HT40;
            };
            // With 5200 MHz usable and no channel at 5160, 5180 may extend upward but not
            // downward.
            if (usable(below))
                c->flags &= ~IEEE80211_CHAN_NO_HT40MINUS;
            else
                c->flags |= IEEE80211_CHAN_NO_HT40MINUS;
            if (usable(above))
                c->flags &= ~IEEE80211_CHAN_NO_HT40PLUS;
            else
                c->flags |= IEEE80211_CHAN_NO_HT40PLUS;
        }
    }
}

// Names the devices a change must not touch, tested from the strongest reason down.
bool ignore_reg_update(wiphy* w, nl80211_reg_initiator initiator) {
    regulatory_request* lr = last_request;
    if (w->regulatory_flags & REGULATORY_WIPHY_SELF_MANAGED) return true;
    if (!lr) return true;
    // A device with custom rules keeps them when the core returns to the world domain.
    if (initiator == NL80211_REGDOM_SET_BY_CORE && (w->regulatory_flags & REGULATORY_CUSTOM_REG)) return true;
    // A strict device waits for its own domain. Until it has one, just the world domain and
    // country elements may change its channels.
    if ((w->regulatory_flags & REGULATORY_STRICT_REG) && !(w->regulatory_flags & REGULATORY_CUSTOM_REG) && !w->regd &&
        initiator != NL80211_REGDOM_SET_BY_COUNTRY_IE && !is_world_regdom(lr->alpha2))
        return true;
    if (reg_last_request_cell_base()) return true;
    return false;
}

// The order matters: channels are rebuilt from the rules, known beacons then lift bans, 40 MHz
// pairing reads the result, and the driver's notifier sees the finished state.
void wiphy_update_regulatory(wiphy* w, nl80211_reg_initiator initiator) {
    regulatory_request* lr = last_request;
    if (ignore_reg_update(w, initiator)) {
        // The rules do not apply to a custom device here, but its driver still hears that the core
        // has returned to the world domain and can react.
        if (initiator == NL80211_REGDOM_SET_BY_CORE && (w->regulatory_flags & REGULATORY_CUSTOM_REG) &&
            w->reg_notifier)
            w->reg_notifier(w, lr);
        return;
    }
    // Recorded in the request before the notifier gets it.
    if (cfg80211_regdomain) lr->dfs_region = cfg80211_regdomain->dfs_region;
    for (int b = 0; b < IEEE80211_NUM_BANDS; b++) {
        ieee80211_supported_band* sband = w->bands[b];
        if (!sband) continue;
        for (int i = 0; i < sband->n_channels; i++) handle_channel(w, initiator, &sband->channels[i]);
    }
    reg_beacon* rb;
    list_for_each_entry(rb, &reg_beacon_list, list) wiphy_update_beacon_reg(w, rb);
    reg_process_ht_flags(w);
    if (w->reg_notifier) w->reg_notifier(w, lr);
}

// The RTNL keeps the device list and the last request still during the walk.
void update_all_wiphy_regulatory(nl80211_reg_initiator initiator) {
    ASSERT_RTNL();
    cfg80211_rdev* rdev;
    list_for_each_entry(rdev, &cfg80211_rdev_list, list) wiphy_update_regulatory(&rdev->wiphy_, initiator);
}

int call_crda(const char* alpha2) {
    // The text is eight characters, two letters and the closing zero, 11 bytes in all.
    char country[12];
    char* env[] = {country, nullptr};
    snprintf(country, sizeof country, "COUNTRY=%c%c", alpha2[0], alpha2[1]);
    if (is_world_regdom(alpha2))
        pr_debug("cfg80211: Calling CRDA to update world regulatory domain\n");
    else
        pr_debug("cfg80211: Calling CRDA for country: %c%c\n", alpha2[0], alpha2[1]);
    if (!reg_pdev) return -ENODEV;
    // Success means that the uevent was sent, not that an agent listens. The answer comes later
    // through set_regdom.
    return kobject_uevent_env(&reg_pdev->dev.kobj, KOBJ_CHANGE, env);
}

// Takes over the request and returns at once; reg_todo decides on it later. Letters are made upper
// case because alpha2_equal compares them exactly.
void queue_regulatory_request(regulatory_request* request) {
    request->alpha2[0] = static_cast<char>(toupper(request->alpha2[0]));
    request->alpha2[1] = static_cast<char>(toupper(request->alpha2[1]));
    spin_lock(&reg_requests_lock);
    list_add_tail(&request->list, &reg_requests_list);
    spin_unlock(&reg_requests_lock);
    schedule_work(&reg_work);
}

int regulatory_hint_core(const char* alpha2) {
    auto* request = static_cast<regulatory_request*>(kzalloc(sizeof(regulatory_request), GFP_KERNEL));
    if (!request) return -ENOMEM;
    request->alpha2[0] = alpha2[0];
    request->alpha2[1] = alpha2[1];
    request->initiator = NL80211_REGDOM_SET_BY_CORE;
    // Must be set explicitly: the zero left by kzalloc would be a valid device index.
    request->wiphy_idx = -1;
    queue_regulatory_request(request);
    return 0;
}

// Ends the wait for an answer. reg_todo stops at an unanswered request, so the work is scheduled
// again here when hints are still queued.
void reg_set_request_processed() {
    regulatory_request* lr = last_request;
    lr->processed = true;
    // Does not wait for a running time-out: reg_timeout_work takes the RTNL, which the callers
    // here already hold, so waiting could deadlock.
    if (lr->initiator == NL80211_REGDOM_SET_BY_USER) cancel_delayed_work(&reg_timeout);
    spin_lock(&reg_requests_lock);
    bool more = !list_empty(&reg_requests_list);
    spin_unlock(&reg_requests_lock);
    if (more) schedule_work(&reg_work);
}

// OK puts the agent's answer in force as it is, INTERSECT merges it with the present rules, and
// ALREADY_SET needs no answer.
enum reg_treatment { REG_REQ_OK, REG_REQ_INTERSECT, REG_REQ_ALREADY_SET };

// A hint that changes nothing still brings a strict device's channels in
// line with the rules in force.
void reg_update_strict(wiphy* w, nl80211_reg_initiator initiator) {
    if (!(w->regulatory_flags & REGULATORY_STRICT_REG)) return;
    wiphy_update_regulatory(w, initiator);
    reg_check_channels();
}

// Takes over the request: it either becomes last_request or is freed. Returning with last_request
// unprocessed makes reg_todo stop and wait for the agent.
void reg_process_hint(regulatory_request* req) {
    wiphy* w = req->wiphy_idx >= 0 ? wiphy_idx_to_wiphy(req->wiphy_idx) : nullptr;
    regulatory_request* lr = last_request;
    switch (req->initiator) {
    case NL80211_REGDOM_SET_BY_CORE:
        // The core's hint is accepted whatever came before.
        req->intersect = false;
        req->processed = false;
        reg_update_last_request(req);
        call_crda(req->alpha2);
        return;
    case NL80211_REGDOM_SET_BY_USER: {
        // An indoor hint carries no country, so it sets the flag and leaves last_request alone.
        if (req->user_reg_hint_type == 2) {
            reg_is_indoor = true;
            reg_free_request(req);
            return;
        }
        if (req->user_reg_hint_type == 1 ||
            reg_last_request_cell_base()) {
            reg_free_request(req);
            return;
        }
        bool intersect = false;
        // A user cannot override what an access point's country element set, only narrow it by
        // intersection.
        if (lr->initiator == NL80211_REGDOM_SET_BY_COUNTRY_IE) {
            intersect = true;
        } else if ((lr->initiator == NL80211_REGDOM_SET_BY_USER && lr->intersect) || regdom_changes(lr->alpha2)) {
            // Dropped when the user's previous hint was already intersected, or when the last
            // request's country is not the one in force. After a US country element and the user's
            // DE the domain is 98, so a third user hint ends here.
            reg_free_request(req);
            return;
        }
        if (!intersect && !regdom_changes(req->alpha2)) {
            reg_free_request(req);
            return;
        }
        req->intersect = intersect;
        req->processed = false;
        reg_update_last_request(req);
        // Remembered before the agent answers, so a later disconnect can ask for the same country
        // again.
        user_alpha2[0] = req->alpha2[0];
        user_alpha2[1] = req->alpha2[1];
        // The time-out runs only if the uevent went out. Without an answer in 3142 ms,
        // reg_timeout_work goes back to the default settings.
        if (call_crda(req->alpha2) == 0) queue_delayed_work(system_power_efficient_wq, &reg_timeout, msecs_to_jiffies(3142));
        return;
    }
    case NL80211_REGDOM_SET_BY_DRIVER: {
        // The device may have been unregistered while its hint was queued.
        if (!w) break;
        reg_treatment t;
        // After the core's world domain a driver's country is taken whole. Repeating the country
        // in force needs no answer. Anything else, such as a driver's JP after a user's US, is
        // intersected.
        if (lr->initiator == NL80211_REGDOM_SET_BY_CORE)
            t = regdom_changes(req->alpha2) ? REG_REQ_OK : REG_REQ_ALREADY_SET;
        else if (lr->initiator == NL80211_REGDOM_SET_BY_DRIVER && !regdom_changes(req->alpha2))
            t = REG_REQ_ALREADY_SET;
        else
            t = REG_REQ_INTERSECT;
        if (t != REG_REQ_OK) {
            // The device keeps a copy of the rules in force as its own.
            ieee80211_regdomain* copy = cfg80211_regdomain ? reg_copy_regd(cfg80211_regdomain) : nullptr;
            // The copy is made before the old domain is released, so running out of memory drops
            // the hint and leaves the device unchanged.
            if (!copy) break;
            rcu_free_regdom(w->regd);
            w->regd = copy;
        }
        req->intersect = t == REG_REQ_INTERSECT;
        req->processed = false;
        reg_update_last_request(req);
        if (t == REG_REQ_ALREADY_SET) {
            // No answer will come for this request, so listeners are told now, and marking it
            // processed lets reg_todo take the next hint.
            nl80211_send_reg_change_event(req);
            reg_set_request_processed();
            reg_update_strict(w, NL80211_REGDOM_SET_BY_DRIVER);
            return;
        }
        call_crda(req->alpha2);
        return;
    }
    case NL80211_REGDOM_SET_BY_COUNTRY_IE: {
        if (!w) break;
        reg_treatment t;
        if (reg_last_request_cell_base()) {
            if (regdom_changes(req->alpha2)) break;
            t = REG_REQ_ALREADY_SET;
        } else {
            // The device may refuse country elements, and a code that is not two letters names no
            // country.
            if ((w->regulatory_flags & REGULATORY_COUNTRY_IE_IGNORE) || !is_an_alpha2(req->alpha2)) break;
            if (lr->initiator != NL80211_REGDOM_SET_BY_COUNTRY_IE)
                t = REG_REQ_OK;
            else if (lr->wiphy_idx != req->wiphy_idx && regdom_changes(req->alpha2))
                break;
            else
                t = regdom_changes(req->alpha2) ? REG_REQ_OK : REG_REQ_ALREADY_SET;
        }
        if (t == REG_REQ_ALREADY_SET) {
            // The request can go first because the update below needs the device, not the hint.
            reg_free_request(req);
            reg_update_strict(w, NL80211_REGDOM_SET_BY_COUNTRY_IE);
            return;
        }
        req->intersect = false;
        req->processed = false;
        reg_update_last_request(req);
        call_crda(req->alpha2);
        return;
    }
    default:
        WARN(1, "invalid initiator %d\n", req->initiator);
        break;
    }
    // Reached by each break above, so a rejected hint is freed here.
    reg_free_request(req);
}

// Whether every registered device (at least one) keeps its own rules:
// then no hint has anything to change.
bool reg_only_self_managed_wiphys() {
    cfg80211_rdev* rdev;
    bool any = false;
    list_for_each_entry(rdev, &cfg80211_rdev_list, list) {
        if (!(rdev->wiphy_.regulatory_flags & REGULATORY_WIPHY_SELF_MANAGED)) return false;
        any = true;
    }
    return any;
}

// Holds the RTNL throughout, so hints, answers and device registration changes under the same lock
// do not interleave.
void reg_todo(work_item*) {
    rtnl_lock();
    regulatory_request* lr = last_request;
    if (lr && !lr->processed) {
        // Still unanswered: ask the agent again; queued hints wait.
        call_crda(lr->alpha2);
    } else {
        // Hints that complete at once (dropped, or already in force) let
        // the next one go in the same run.
        for (;;) {
            spin_lock(&reg_requests_lock);
            regulatory_request* req = list_first_entry_or_null(&reg_requests_list, regulatory_request, list);
            // Taken off the list under the spinlock but processed outside it, since processing
            // allocates with GFP_KERNEL and may sleep.
            if (req) list_del_init(&req->list);
            spin_unlock(&reg_requests_lock);
            if (!req) break;
            if (reg_only_self_managed_wiphys())
                reg_free_request(req);
            else
                reg_process_hint(req);
            // Only one request waits for the agent at a time; reg_set_request_processed starts
            // this work again for the rest.
            if (last_request && !last_request->processed) break;
        }
    }
    spin_lock_bh(&reg_pending_beacons_lock);
    reg_beacon *rb, *tmp;
    list_for_each_entry_safe(rb, tmp, &reg_pending_beacons, list) {
        list_del_init(&rb->list);
        cfg80211_rdev* rdev;
        list_for_each_entry(rdev, &cfg80211_rdev_list, list) wiphy_update_beacon_reg(&rdev->wiphy_, rb);
        // Moved rather than freed, so that later rebuilds and newly registered devices get the
        // beacon too.
        list_add_tail(&rb->list, &reg_beacon_list);
    }
    spin_unlock_bh(&reg_pending_beacons_lock);
    reg_process_self_managed_hints();
    rtnl_unlock();
}

// Whether an interface may stay on its channel under the rules now in
// force; inactive ones and those without a channel of their own may.
bool reg_wdev_chan_valid(wiphy* w, wireless_dev* wdev) {
    // The caller holds the interface's mutex while its channel and connection are read.
    if (!wdev->netdev || !netif_running(wdev->netdev)) return true;
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    cfg80211_chan_def chandef;
    switch (wdev->iftype) {
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_P2P_GO:
        // Without a beacon interval the access point is not transmitting yet.
        if (!wdev->beacon_interval) return true;
        return cfg80211_reg_can_beacon(w, &wdev->chandef, wdev->iftype);
    case NL80211_IFTYPE_ADHOC:
        if (!wdev->ssid_len) return true;
        return cfg80211_reg_can_beacon(w, &wdev->chandef, wdev->iftype);
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_P2P_CLIENT:
        if (!wdev->current_bss || !wdev->current_bss->pub.channel) return true;
        // The driver's answer is preferred because it knows the width in use. If it has no such
        // call or the call fails, the BSS's channel is checked at 20 MHz.
        if (!rdev->ops->query_channel || rdev->ops->query_channel(w, wdev, &chandef))
            cfg80211_chandef_create(&chandef, wdev->current_bss->pub.channel, 0);  // 20 MHz, no HT
        // Only a disabled channel drives a client off. Bans on initiating radiation do not, since
        // it follows its access point.
        return cfg80211_chandef_usable(w, &chandef, IEEE80211_CHAN_DISABLED);
    case NL80211_IFTYPE_AP_VLAN:
    case NL80211_IFTYPE_MONITOR:
    case NL80211_IFTYPE_P2P_DEVICE:
    // Mesh points, OCB and WDS links follow their peers' channel; nothing
    // here tells whether theirs is still allowed.
    case NL80211_IFTYPE_MESH_POINT:
    case NL80211_IFTYPE_OCB:
    case NL80211_IFTYPE_WDS:
        return true;
    default:
        // An unknown type is warned about but allowed to stay.
        WARN_ON(1);
        return true;
    }
}


// Entries are freed during the walk, hence the safe form. For the pending list the caller must
// hold its lock.
void free_beacon_list(list_link* head) {
    reg_beacon *rb, *tmp;
    list_for_each_entry_safe(rb, tmp, head, list) {
        list_del(&rb->list);
        kfree(rb);
    }
}

// Returns to the world domain and queues the hints that build the settings up again. With
// reset_user the user's remembered country is forgotten; without it, that country is asked for
// again.
void restore_regulatory_settings(bool reset_user) {
    ASSERT_RTNL();
    reg_is_indoor = false;
    rcu_free_regdom(cfg80211_regdomain);
    // The two pointers can name one record, which must not be freed twice.
    if (cfg80211_world_regdom != cfg80211_regdomain) rcu_free_regdom(cfg80211_world_regdom);
    cfg80211_world_regdom = world_regdom();
    cfg80211_regdomain = world_regdom();
    reg_update_last_request(&core_request_world);
    char alpha2[2] = {'9', '7'};
    bool saved = alpha2_equal(user_alpha2, "97") == false;
    // Anything but 00 or two letters is ignored rather than sent to the agent.
    if (saved && !is_world_regdom(user_alpha2) && !is_an_alpha2(user_alpha2)) {
        pr_warn("Unexpected user alpha2: %c%c\n", user_alpha2[0], user_alpha2[1]);
        saved = false;
    }
    if (saved && !reset_user) {
        alpha2[0] = user_alpha2[0];
        alpha2[1] = user_alpha2[1];
    } else {
        if (saved) user_alpha2[0] = '9', user_alpha2[1] = '7';
        // With no usable user country the module parameter decides. If that is 00, alpha2 stays 97
        // and no country hint follows.
        if (!is_world_regdom(ieee80211_regdom)) {
            alpha2[0] = ieee80211_regdom[0];
            alpha2[1] = ieee80211_regdom[1];
        }
    }
    LIST_HEAD(tmp);
    spin_lock(&reg_requests_lock);
    regulatory_request *r, *n;
    list_for_each_entry_safe(r, n, &reg_requests_list, list) {
        // User hints still waiting are set aside, so that they come after the core's hint instead
        // of before it.
        if (r->initiator == NL80211_REGDOM_SET_BY_USER) list_move_tail(&r->list, &tmp);
    }
    spin_unlock(&reg_requests_lock);
    spin_lock_bh(&reg_pending_beacons_lock);
    free_beacon_list(&reg_pending_beacons);
    spin_unlock_bh(&reg_pending_beacons_lock);
    // Beacons heard under the old settings may belong to another place. No spinlock is needed
    // here, as the RTNL guards this list.
    free_beacon_list(&reg_beacon_list);
    cfg80211_rdev* rdev;
    list_for_each_entry(rdev, &cfg80211_rdev_list, list) {
        wiphy* w = &rdev->wiphy_;
        // Custom devices ignore the core's update, so their channels must be put back here by
        // hand. Self-managed ones keep their own rules.
        if ((w->regulatory_flags & REGULATORY_WIPHY_SELF_MANAGED) || !(w->regulatory_flags & REGULATORY_CUSTOM_REG))
            continue;
        for (int b = 0; b < IEEE80211_NUM_BANDS; b++) {
            if (!w->bands[b]) continue;
            for (int i = 0; i < w->bands[b]->n_channels; i++) {
                ieee80211_channel* c = &w->bands[b]->channels[i];
                c->flags = c->orig_flags;
                c->max_antenna_gain = c->orig_mag;
                c->max_power = c->orig_mpwr;
                c->beacon_found = false;
            }
        }
    }
    // Queued first, so the country hint is applied on top of the world domain.
    regulatory_hint_core(cfg80211_world_regdom->alpha2);
    if (is_an_alpha2(alpha2)) regulatory_hint_user(alpha2, 0);
    spin_lock(&reg_requests_lock);
    list_splice_tail_init(&tmp, &reg_requests_list);
    spin_unlock(&reg_requests_lock);
    // The hints spliced back did not pass through queue_regulatory_request, so the work is
    // scheduled for them here.
    schedule_work(&reg_work);
}

void reg_timeout_work(work_item*) {
    rtnl_lock();
    // The user's country is forgotten too; otherwise the restore would ask for the same unanswered
    // country again.
    restore_regulatory_settings(true);
    rtnl_unlock();
}

// The rules of a domain, one line each: the bandwidth with the automatic
// one beside it for automatic-bandwidth rules, the CAC time for DFS rules.
void print_rd_rules(const ieee80211_regdomain* rd) {
    pr_info("cfg80211:   (start_freq - end_freq @ bandwidth), (max_antenna_gain, max_eirp), (dfs_cac_time)\n");
    for (u32 i = 0; i < rd->n_reg_rules; i++) {
        const ieee80211_reg_rule* r = &rd->reg_rules[i];
        char bw[32], cac[32];
        // For the world domain's 5170 to 5250 rule, automatic bandwidth would add the 160000 KHz
        // joined with its neighbour.
        if (r->flags & NL80211_RRF_AUTO_BW)
            snprintf(bw, sizeof bw, "%d KHz, %d KHz AUTO", r->freq_range.max_bandwidth_khz,
                     reg_get_max_bandwidth(rd, r));
        else
            snprintf(bw, sizeof bw, "%d KHz", r->freq_range.max_bandwidth_khz);
        if (r->flags & NL80211_RRF_DFS)
            snprintf(cac, sizeof cac, "%u s", r->dfs_cac_ms / 1000);
        else
            snprintf(cac, sizeof cac, "N/A");
        // A zero gain is shown as not given instead of as a limit of 0 mBi.
        if (r->power_rule.max_antenna_gain)
            pr_info("cfg80211:   (%d KHz - %d KHz @ %s), (%d mBi, %d mBm), (%s)\n", r->freq_range.start_freq_khz,
                    r->freq_range.end_freq_khz, bw, r->power_rule.max_antenna_gain, r->power_rule.max_eirp, cac);
        else
            pr_info("cfg80211:   (%d KHz - %d KHz @ %s), (N/A, %d mBm), (%s)\n", r->freq_range.start_freq_khz,
                    r->freq_range.end_freq_khz, bw, r->power_rule.max_eirp, cac);
    }
}

// A domain as it was received (an invalid one is shown so).
extern "C" void print_regdomain_info(const ieee80211_regdomain* rd) {
    pr_info("cfg80211: Regulatory domain: %c%c\n", rd->alpha2[0], rd->alpha2[1]);
    print_rd_rules(rd);
}

// The domain now in force, named by what set it.
void print_regdomain(const ieee80211_regdomain* rd) {
    const regulatory_request* lr = last_request;
    if (rd->alpha2[0] == '9' && rd->alpha2[1] == '8') {
        // An intersection can be credited to an access point only while the device that heard it
        // is registered; otherwise the plain wording is used.
        const wiphy* w = lr->initiator == NL80211_REGDOM_SET_BY_COUNTRY_IE && lr->wiphy_idx >= 0
                             ? wiphy_idx_to_wiphy(lr->wiphy_idx)
                             : nullptr;
        if (w) {
            const cfg80211_rdev* rdev = wiphy_to_rdev(const_cast<wiphy*>(w));
            pr_info("cfg80211: Current regulatory domain updated by AP to: %c%c\n", rdev->country_ie_alpha2[0],
                    rdev->country_ie_alpha2[1]);
        } else {
            pr_info("cfg80211: Current regulatory domain intersected:\n");
        }
    } else if (rd->alpha2[0] == '0' && rd->alpha2[1] == '0') {
        pr_info("cfg80211: World regulatory domain updated:\n");
    } else if (rd->alpha2[0] == '9' && rd->alpha2[1] == '9') {
        pr_info("cfg80211: Regulatory domain changed to driver built-in settings (unknown country)\n");
    } else if (reg_last_request_cell_base()) {
        pr_info("cfg80211: Regulatory domain changed to country: %c%c by Cell Station\n", rd->alpha2[0],
                rd->alpha2[1]);
    } else {
        pr_info("cfg80211: Regulatory domain changed to country: %c%c\n", rd->alpha2[0], rd->alpha2[1]);
    }
    static const char* const regions[] = {"unset", "FCC", "ETSI", "JP"};
    // The index is tested first because a received domain may carry a region the table does not
    // have.
    pr_info("cfg80211:  DFS Master region: %s", rd->dfs_region < 4 ? regions[rd->dfs_region] : "Unknown");
    print_rd_rules(rd);
}

}  // namespace

// The last connection ended: what connections taught (country elements)
// no longer holds. RTNL held.
void regulatory_hint_disconnect() { restore_regulatory_settings(false); }

extern "C" const char* reg_initiator_name(nl80211_reg_initiator initiator) {
    switch (initiator) {
    case NL80211_REGDOM_SET_BY_CORE: return "core";
    case NL80211_REGDOM_SET_BY_USER: return "user";
    case NL80211_REGDOM_SET_BY_DRIVER: return "driver";
    case NL80211_REGDOM_SET_BY_COUNTRY_IE: return "country IE";
    }
    WARN_ON(1);
    return "bug";
}
EXPORT_SYMBOL(reg_initiator_name);

// Returns as soon as the hint is queued; the rules change later, if at all. Zero does not mean the
// country was accepted.
extern "C" int regulatory_hint(wiphy* w, const char* alpha2) {
    if (WARN_ON(!w || !alpha2)) return -EINVAL;
    // A device that names a country stops being custom; otherwise it would keep ignoring the
    // core's updates.
    w->regulatory_flags &= ~REGULATORY_CUSTOM_REG;
    auto* request = static_cast<regulatory_request*>(kzalloc(sizeof(regulatory_request), GFP_KERNEL));
    if (!request) return -ENOMEM;
    request->wiphy_idx = get_wiphy_idx(w);
    request->alpha2[0] = alpha2[0];
    request->alpha2[1] = alpha2[1];
    request->initiator = NL80211_REGDOM_SET_BY_DRIVER;
    queue_regulatory_request(request);
    return 0;
}
EXPORT_SYMBOL(regulatory_hint);

extern "C" void regulatory_hint_country_ie(wiphy* w, nl80211_band, const u8* country_ie, u8 country_ie_len) {
    // A country element needs a three-byte country string and at least one three-byte triplet, and
    // is padded to an even length.
    if ((country_ie_len & 1) || country_ie_len < 6) return;
    // The third byte of the string narrows the rules: 1 records indoor use, 2 outdoor use and 0 no
    // distinction.
    u32 env = country_ie[2] == 'I' ? 1 : country_ie[2] == 'O' ? 2 : 0;
    // Allocated before the RCU section, because GFP_KERNEL may sleep and a read-side section must
    // not.
    auto* request = static_cast<regulatory_request*>(kzalloc(sizeof(regulatory_request), GFP_KERNEL));
    if (!request) return;
    // A connection's result brings it with the RTNL held (the event work):
    // the last request, freed after a grace period, is read under RCU.
    rcu_read_lock();
    const regulatory_request* lr = read_once(last_request);
    // A country element from a registered device already governs, so this one is dropped. The
    // index -1 is left by wiphy_regulatory_deregister and makes room for a new one.
    const bool bound = !lr || (lr->initiator == NL80211_REGDOM_SET_BY_COUNTRY_IE && lr->wiphy_idx != -1);
    rcu_read_unlock();
    if (bound) {
        kfree(request);
        return;
    }
    request->wiphy_idx = get_wiphy_idx(w);
    request->alpha2[0] = static_cast<char>(country_ie[0]);
    request->alpha2[1] = static_cast<char>(country_ie[1]);
    request->initiator = NL80211_REGDOM_SET_BY_COUNTRY_IE;
    request->country_ie_env = env;
    queue_regulatory_request(request);
}
EXPORT_SYMBOL(regulatory_hint_country_ie);

// The type is 0 for a plain country. reg_process_hint gives types 1 and 2 their own treatment, and
// a type 2 hint ignores the country.
int regulatory_hint_user(const char* alpha2, u32 user_reg_hint_type) {
    if (WARN_ON(!alpha2)) return -EINVAL;
    auto* request = static_cast<regulatory_request*>(kzalloc(sizeof(regulatory_request), GFP_KERNEL));
    if (!request) return -ENOMEM;
    request->wiphy_idx = -1;
    request->alpha2[0] = alpha2[0];
    request->alpha2[1] = alpha2[1];
    request->initiator = NL80211_REGDOM_SET_BY_USER;
    request->user_reg_hint_type = user_reg_hint_type;
    queue_regulatory_request(request);
    return 0;
}

// The user says the device is indoors: no country, the regulatory work
// takes note.
int regulatory_hint_indoor_user() {
    auto* request = static_cast<regulatory_request*>(kzalloc(sizeof(regulatory_request), GFP_KERNEL));
    if (!request) return -ENOMEM;
    request->wiphy_idx = -1;
    request->initiator = NL80211_REGDOM_SET_BY_USER;
    request->user_reg_hint_type = 2;  // indoor
    queue_regulatory_request(request);
    return 0;
}

// Stays true after an indoor hint until restore_regulatory_settings clears it.
bool regulatory_indoor_allowed() { return reg_is_indoor; }

int regulatory_hint_found_beacon(wiphy*, ieee80211_channel* beacon_chan, gfp_t gfp) {
    // Radar channels gain nothing from a beacon. In the 2.4 GHz band just the three highest
    // channels matter, as the world domain already allows transmission on the lower ones.
    if (beacon_chan->beacon_found || (beacon_chan->flags & IEEE80211_CHAN_RADAR) ||
        (beacon_chan->band == NL80211_BAND_2GHZ && beacon_chan->center_freq != 2467 &&
         beacon_chan->center_freq != 2472 && beacon_chan->center_freq != 2484))
        return 0;
    spin_lock_bh(&reg_pending_beacons_lock);
    reg_beacon* rb;
    list_for_each_entry(rb, &reg_pending_beacons, list) {
        // The same frequency is already waiting, and its entry will be applied to every device.
        if (rb->chan.center_freq == beacon_chan->center_freq) {
            spin_unlock_bh(&reg_pending_beacons_lock);
            return 0;
        }
    }
    spin_unlock_bh(&reg_pending_beacons_lock);
    rb = static_cast<reg_beacon*>(kzalloc(sizeof(reg_beacon), gfp));
    if (!rb) return -ENOMEM;
    // A copy by value, since the entry stays on the lists after this call returns.
    rb->chan = *beacon_chan;
    spin_lock_bh(&reg_pending_beacons_lock);
    list_add_tail(&rb->list, &reg_pending_beacons);
    spin_unlock_bh(&reg_pending_beacons_lock);
    schedule_work(&reg_work);
    return 0;
}

namespace {

// Makes a domain the current one; the one it replaces goes after a grace
// period unless it is also the world domain in force.
void reg_set_current(const ieee80211_regdomain* rd) {
    if (cfg80211_regdomain != cfg80211_world_regdom) rcu_free_regdom(cfg80211_regdomain);
    cfg80211_regdomain = rd;
}

// Prints the refused domain, so that the log shows which rule was wrong.
bool reg_check_valid(const ieee80211_regdomain* rd) {
    if (is_valid_rd(rd)) return true;
    pr_err("cfg80211: Invalid regulatory domain detected:\n");
    print_regdomain_info(rd);
    return false;
}

// The answer's device, or the time-out run at once when it has gone.
wiphy* reg_request_wiphy(const regulatory_request* lr) {
    wiphy* w = lr->wiphy_idx >= 0 ? wiphy_idx_to_wiphy(lr->wiphy_idx) : nullptr;
    if (!w) schedule_delayed_work(&reg_timeout, 0);
    return w;
}

// Each of these takes the domain on success (as the current one, as a
// device's own, or freed after use) and leaves it to the caller on error.
int reg_set_rd_core(const ieee80211_regdomain* rd) {
    // The core asks for the world domain and accepts nothing else.
    if (!is_world_regdom(rd->alpha2)) return -EINVAL;
    rcu_free_regdom(cfg80211_regdomain);
    if (cfg80211_world_regdom != cfg80211_regdomain) rcu_free_regdom(cfg80211_world_regdom);
    // Both pointers now name the one record, which is why other code compares them before freeing.
    cfg80211_regdomain = rd;
    cfg80211_world_regdom = rd;
    return 0;
}

int reg_set_rd_user(const ieee80211_regdomain* rd, const regulatory_request* lr) {
    // -EALREADY is not a failure to set_regdom: the request counts as answered and the rules stay.
    if (!regdom_changes(rd->alpha2)) return -EALREADY;
    if (!reg_check_valid(rd)) return -EINVAL;
    if (!lr->intersect) {
        reg_set_current(rd);
        return 0;
    }
    // Done before anything is replaced, so a failure leaves the rules in force and the answer
    // still belongs to the caller.
    const ieee80211_regdomain* both = regdom_intersect(rd, cfg80211_regdomain);
    if (!both) return -EINVAL;
    reg_set_current(both);
    // The answer was an input to the intersection and was never visible to readers, so it needs no
    // grace period.
    kfree(const_cast<ieee80211_regdomain*>(rd));
    return 0;
}

int reg_set_rd_driver(const ieee80211_regdomain* rd, const regulatory_request* lr) {
    if (is_world_regdom(rd->alpha2)) return -EINVAL;
    if (!regdom_changes(rd->alpha2)) return -EALREADY;
    if (!reg_check_valid(rd)) return -EINVAL;
    wiphy* w = reg_request_wiphy(lr);
    if (!w) return -ENODEV;
    if (!lr->intersect) {
        if (w->regd) return -EALREADY;
        // The answer becomes the global domain, so the device needs a record of its own that can
        // be freed separately.
        ieee80211_regdomain* copy = reg_copy_regd(rd);
        if (!copy) return -ENOMEM;
        w->regd = copy;
        reg_set_current(rd);
        return 0;
    }
    // The rules both allow are in force; the device keeps its own.
    const ieee80211_regdomain* both = regdom_intersect(rd, cfg80211_regdomain);
    if (!both) return -EINVAL;
    // This releases the copy that reg_process_hint gave the device; the agent's full answer
    // replaces it.
    rcu_free_regdom(w->regd);
    w->regd = rd;
    reg_set_current(both);
    return 0;
}

int reg_set_rd_country_ie(const ieee80211_regdomain* rd, const regulatory_request* lr) {
    // A country element's answer must name a country in both bytes.
    if (!rd->alpha2[0] || !rd->alpha2[1]) return -EINVAL;
    if (!reg_check_valid(rd)) return -EINVAL;
    if (!reg_request_wiphy(lr)) return -ENODEV;
    if (lr->intersect) return -EINVAL;
    reg_set_current(rd);
    return 0;
}

}  // namespace

// Takes over rd in every case, so the caller must not use it after the call, whatever is returned.
// It accepts only the answer to the request now waiting.
int set_regdom(const ieee80211_regdomain* rd) {
    ASSERT_RTNL();
    if (!reg_is_valid_request(rd->alpha2)) {
        kfree(const_cast<ieee80211_regdomain*>(rd));
        return -EINVAL;
    }
    regulatory_request* lr = last_request;
    int r;
    switch (lr->initiator) {
    case NL80211_REGDOM_SET_BY_CORE: r = reg_set_rd_core(rd); break;
    case NL80211_REGDOM_SET_BY_USER: r = reg_set_rd_user(rd, lr); break;
    case NL80211_REGDOM_SET_BY_DRIVER: r = reg_set_rd_driver(rd, lr); break;
    case NL80211_REGDOM_SET_BY_COUNTRY_IE: r = reg_set_rd_country_ie(rd, lr); break;
    default:
        WARN(1, "invalid initiator %d\n", lr->initiator);
        r = -EINVAL;
        break;
    }
    if (r == -EALREADY) {
        reg_set_request_processed();
        kfree(const_cast<ieee80211_regdomain*>(rd));
        return r;
    }
    if (r) {
        // Everything goes back to the defaults, and a failed user country is forgotten so it is
        // not asked for again. lr must not be used after this, as the restore replaces and frees
        // the last request.
        restore_regulatory_settings(lr->initiator == NL80211_REGDOM_SET_BY_USER);
        kfree(const_cast<ieee80211_regdomain*>(rd));
        return r;
    }
    // Only an intersection puts another record than the answer in force.
    if (WARN_ON(!lr->intersect && cfg80211_regdomain != rd)) return -EINVAL;
    // Devices are updated first, so the delayed check, the log and the listeners all see channels
    // that match the new rules.
    update_all_wiphy_regulatory(lr->initiator);
    reg_check_channels();
    print_regdomain(cfg80211_regdomain);
    nl80211_send_reg_change_event(lr);
    // Comes last because it clears the way for the next hint.
    reg_set_request_processed();
    return 0;
}

// A minute after the rules changed (user space has had its chance to
// move), interfaces left on channels the rules no longer allow leave.
void reg_check_chans_work(work_item*) {
    rtnl_lock();
    cfg80211_rdev* rdev;
    list_for_each_entry(rdev, &cfg80211_rdev_list, list) {
        // A device can ask to have its interfaces left where they are.
        if (rdev->wiphy_.regulatory_flags & REGULATORY_IGNORE_STALE_KICKOFF) continue;
        wireless_dev* wdev;
        list_for_each_entry(wdev, &rdev->wdev_list, list) {
            mutex_lock(&wdev->mtx);
            const bool valid = reg_wdev_chan_valid(&rdev->wiphy_, wdev);
            // Released before cfg80211_leave, so the mutex covers just the check.
            mutex_unlock(&wdev->mtx);
            if (!valid) cfg80211_leave(rdev, wdev);
        }
    }
    rtnl_unlock();
}

// Failure is an error pointer, to be tested with IS_ERR. The result points into the domain itself
// and lasts no longer than that domain.
extern "C" const ieee80211_reg_rule* freq_reg_info(wiphy* w, u32 center_freq_khz) {
    return freq_reg_info_regd(center_freq_khz, reg_rules_for(w));
}
EXPORT_SYMBOL(freq_reg_info);

bool is_world_regdom(const char* alpha2) { return alpha2 && alpha2[0] == '0' && alpha2[1] == '0'; }
// Regions 0 to 3 are known, the same four that print_regdomain can name.
bool reg_supported_dfs_region(u32 dfs_region) { return dfs_region <= 3; }
bool reg_is_valid_request(const char* alpha2) {
    regulatory_request* lr = last_request;
    // Refuses answers nobody asked for, answers for another country, and answers that arrive after
    // the request was settled.
    return lr && !lr->processed && alpha2_equal(lr->alpha2, alpha2);
}
// The domain stays owned here; the caller must not free it and must not keep it past a change.
const ieee80211_regdomain* get_cfg80211_regdom() { return cfg80211_regdomain; }
const ieee80211_regdomain* get_wiphy_regdom(wiphy* w) { return w->regd; }
regulatory_request* get_last_request() { return last_request; }
bool reg_last_request_cell_base() {
    // Read under RCU so that callers need not hold the RTNL.
    rcu_read_lock();
    const regulatory_request* lr = read_once(last_request);
    const bool cell = lr && lr->initiator == NL80211_REGDOM_SET_BY_USER && lr->user_reg_hint_type == 1;
    rcu_read_unlock();
    return cell;
}

namespace {

// A channel under a domain the driver gave: outside its rules the channel
// is disabled (in the declared flags too, unless the device manages its
// own domain and keeps them).
void handle_channel_custom(wiphy* w, ieee80211_channel* chan, const ieee80211_regdomain* regd) {
    const bool self = w->regulatory_flags & REGULATORY_WIPHY_SELF_MANAGED;
    const ieee80211_reg_rule* rule = freq_reg_info_regd(mhz(chan->center_freq), regd);
    if (IS_ERR(rule)) {
        if (self) {
            chan->flags |= IEEE80211_CHAN_DISABLED;
        } else {
            chan->orig_flags |= IEEE80211_CHAN_DISABLED;
            chan->flags = chan->orig_flags;
        }
        return;
    }
    chan->dfs_state_entered = jiffies;
    chan->dfs_state = NL80211_DFS_USABLE;
    chan->beacon_found = false;
    // A self-managed device can bring new domains repeatedly, so it starts from the declared flags
    // each time. Other custom devices add to what the channel already has.
    chan->flags = (self ? chan->orig_flags : chan->flags) | map_regdom_flags(rule->flags) | bw_flags_for(regd, rule);
    chan->max_antenna_gain = static_cast<int>(rule->power_rule.max_antenna_gain / 100);
    // The rule's power is taken as it is, without the comparison with orig_mpwr that
    // handle_channel makes.
    chan->max_reg_power = chan->max_power = static_cast<int>(rule->power_rule.max_eirp / 100);
    if (chan->flags & IEEE80211_CHAN_RADAR) chan->dfs_cac_ms = rule->dfs_cac_ms ? rule->dfs_cac_ms : 60000;
}

void apply_custom(wiphy* w, const ieee80211_regdomain* regd) {
    int bands = 0;
    for (ieee80211_supported_band* sband : w->bands) {
        if (!sband) continue;
        bands++;
        for (int i = 0; i < sband->n_channels; i++) handle_channel_custom(w, &sband->channels[i], regd);
    }
    // Without bands the call has no effect, so the driver must set them up first.
    WARN_ON(!bands);
}

// Takes a copy of a self-managed device's new domain, to be applied by
// the regulatory work (or at once, under RTNL).
int __regulatory_set_wiphy_regd(wiphy* w, const ieee80211_regdomain* rd) {
    if (WARN_ON(!w || !rd)) return -EINVAL;
    if (!(w->regulatory_flags & REGULATORY_WIPHY_SELF_MANAGED)) {
        WARN(1, "wiphy should have REGULATORY_WIPHY_SELF_MANAGED\n");
        return -EPERM;
    }
    if (!is_valid_rd(rd)) {
        pr_err("cfg80211: Invalid regulatory domain detected\n");
        print_regdomain_info(rd);
        return -EINVAL;
    }
    // The caller keeps its own record and may free it once this returns.
    ieee80211_regdomain* copy = reg_copy_regd(rd);
    if (!copy) return -ENOMEM;
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    spin_lock(&reg_requests_lock);
    // A newer domain replaces one not yet applied. The regulatory work takes the pointer under the
    // same lock, so each copy has one owner.
    const ieee80211_regdomain* old = rdev->requested_regd;
    rdev->requested_regd = copy;
    spin_unlock(&reg_requests_lock);
    // Never put in force, so no reader can hold it and a plain kfree is enough.
    kfree(const_cast<ieee80211_regdomain*>(old));
    return 0;
}

}  // namespace

// Every self-managed device's requested domain becomes its own.
void reg_process_self_managed_hints() {
    ASSERT_RTNL();
    bool applied = false;
    cfg80211_rdev* rdev;
    list_for_each_entry(rdev, &cfg80211_rdev_list, list) {
        spin_lock(&reg_requests_lock);
        const ieee80211_regdomain* regd = rdev->requested_regd;
        // Taking the pointer and clearing it under one lock makes this function the domain's
        // owner.
        rdev->requested_regd = nullptr;
        spin_unlock(&reg_requests_lock);
        if (!regd) continue;
        applied = true;
        wiphy* w = &rdev->wiphy_;
        const ieee80211_regdomain* old = w->regd;
        // Readers are given the new domain before the old one is handed over for freeing.
        w->regd = regd;
        rcu_free_regdom(old);
        apply_custom(w, regd);
        reg_process_ht_flags(w);
        // Listeners hear the device's own domain changed.
        regulatory_request request = {};
        request.wiphy_idx = get_wiphy_idx(w);
        request.alpha2[0] = regd->alpha2[0];
        request.alpha2[1] = regd->alpha2[1];
        request.initiator = NL80211_REGDOM_SET_BY_DRIVER;
        nl80211_send_wiphy_reg_change_event(&request);
    }
    // Each regulatory run comes here: only a change restarts the minute
    // the check waits.
    if (applied) reg_check_channels();
}

// Writes the rules into the channels but keeps no reference to regd, so the caller still owns it.
extern "C" void wiphy_apply_custom_regulatory(wiphy* w, const ieee80211_regdomain* regd) {
    if (!(w->regulatory_flags & REGULATORY_CUSTOM_REG)) {
        WARN(1, "wiphy should have REGULATORY_CUSTOM_REG\n");
        // Without the flag the core's next update would overwrite the rules applied here.
        w->regulatory_flags |= REGULATORY_CUSTOM_REG;
    }
    apply_custom(w, regd);
}
EXPORT_SYMBOL(wiphy_apply_custom_regulatory);

extern "C" int regulatory_set_wiphy_regd(wiphy* w, ieee80211_regdomain* rd) {
    int err = __regulatory_set_wiphy_regd(w, rd);
    // The device changes later, when reg_todo runs; the return value tells only whether the copy
    // was accepted.
    if (!err) schedule_work(&reg_work);
    return err;
}
EXPORT_SYMBOL(regulatory_set_wiphy_regd);

extern "C" int regulatory_set_wiphy_regd_sync_rtnl(wiphy* w, ieee80211_regdomain* rd) {
    ASSERT_RTNL();
    int err = __regulatory_set_wiphy_regd(w, rd);
    // Applies the domain before returning, on the caller's RTNL. Domains waiting for other
    // self-managed devices are applied in the same walk.
    if (!err) reg_process_self_managed_hints();
    return err;
}
EXPORT_SYMBOL(regulatory_set_wiphy_regd_sync_rtnl);

// The DFS rules of a device: its own domain's when it has one.
u32 reg_get_dfs_region(wiphy* w) {
    const ieee80211_regdomain* regd = w && w->regd ? w->regd : cfg80211_regdomain;
    return regd ? regd->dfs_region : 0;
}

// Returns the index of the sub-band, from 0 to 4: 5180 gives 0, 5500 gives 3 and 5900 gives
// -EINVAL.
int cfg80211_get_unii(int freq) {
    constexpr struct {
        int lo, hi;
    } unii[] = {{5150, 5250}, {5251, 5350}, {5351, 5470}, {5471, 5725}, {5726, 5825}};
    for (int i = 0; i < 5; i++)
        if (freq >= unii[i].lo && freq <= unii[i].hi) return i;
    return -EINVAL;
}

void wiphy_regulatory_register(wiphy* w) {
    // The device answers for its own rules, so neither beacons nor country elements may alter
    // them.
    if (w->regulatory_flags & REGULATORY_WIPHY_SELF_MANAGED)
        w->regulatory_flags |= REGULATORY_DISABLE_BEACON_HINTS | REGULATORY_COUNTRY_IE_IGNORE;
    // Brings the new device in line with the rules in force, including beacons heard before it
    // registered.
    wiphy_update_regulatory(w, last_request->initiator);
}

void wiphy_regulatory_deregister(wiphy* w) {
    rcu_free_regdom(w->regd);
    w->regd = nullptr;
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    spin_lock(&reg_requests_lock);
    const ieee80211_regdomain* pending = rdev->requested_regd;
    rdev->requested_regd = nullptr;
    spin_unlock(&reg_requests_lock);
    // A requested domain that was not yet applied has no readers.
    kfree(const_cast<ieee80211_regdomain*>(pending));
    regulatory_request* lr = last_request;
    if (lr && lr->wiphy_idx == get_wiphy_idx(w)) {
        // The request outlives the device. Clearing the index keeps answers from finding another
        // device under it and lets regulatory_hint_country_ie accept a new element.
        lr->wiphy_idx = -1;
        lr->country_ie_env = 0;
    }
}

// The platform device, works and locks come before the first hint, because queuing one takes the
// lock and schedules reg_work, and that work sends the uevent.
int regulatory_init() {
    reg_pdev = platform_device_alloc("regulatory", 0);
    if (!reg_pdev) return -ENOMEM;
    if (int err = platform_device_add(reg_pdev)) {
        // The reference is dropped with platform_device_put, as the platform core requires after a
        // failed add, and the cleared pointer makes call_crda return -ENODEV.
        platform_device_put(reg_pdev);
        reg_pdev = nullptr;
        return err;
    }
    INIT_WORK(&reg_work, reg_todo);
    INIT_DELAYED_WORK(&reg_timeout, reg_timeout_work);
    INIT_DELAYED_WORK(&reg_check_chans, reg_check_chans_work);
    spin_lock_init(&reg_requests_lock);
    spin_lock_init(&reg_pending_beacons_lock);
    cfg80211_regdomain = world_regdom();
    cfg80211_world_regdom = world_regdom();
    user_alpha2[0] = '9';
    user_alpha2[1] = '7';
    int err = regulatory_hint_core(cfg80211_regdomain->alpha2);
    if (err) return err;
    // Queued behind the core's hint, so a country from the module parameter is handled as a user's
    // choice on top of the world domain. Failing to queue it does not fail the start.
    if (!is_world_regdom(ieee80211_regdom)) regulatory_hint_user(ieee80211_regdom, 0);
    return 0;
}

// Mode 0444 lets the value be read at run time but not written, so it is chosen at load time.
module_param_prefixed(cfg80211, ieee80211_regdom, ieee80211_regdom, charp, 0444);
