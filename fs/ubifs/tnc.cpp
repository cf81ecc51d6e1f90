// UBIFS tree node cache: the in-memory image of the index, loaded lazily
// along the paths that searches take, and every lookup by key.
#include <ulvek/crc32.h>
#include <ulvek/errno.h>
#include <ulvek/panic.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "ubifs.h"

static bool maybe_leb_gced(ubifs_info* c, int lnum, int gc_seq1);

static u32 now_seconds() { return static_cast<u32>(get_seconds()); }

constinit atomic_t ubifs_clean_zn_cnt = ATOMIC_INIT(0);

namespace {

// Fills znode from the index node idx and validates it; 0, or
// the number of the first check that failed (reported with it).
int read_znode(const ubifs_info* c, const ubifs_idx_node* idx, ubifs_znode* znode) {
    znode->child_cnt = idx->child_cnt;
    znode->level = idx->level;
    if (znode->child_cnt > c->fanout || znode->level > UBIFS_MAX_LEVELS) {
        ubifs_err(c, "current fanout %d, branch count %d", c->fanout, znode->child_cnt);
        ubifs_err(c, "max levels %d, znode level %d", UBIFS_MAX_LEVELS, znode->level);
        return 1;
    }
    for (int i = 0; i < znode->child_cnt; i++) {
        const auto* br = reinterpret_cast<const ubifs_branch*>(idx->branches + i * (UBIFS_BRANCH_SZ + c->key_len));
        ubifs_zbranch* z = &znode->zbranch[i];
        key_read(br->key, &z->key);
        z->lnum = br->lnum;
        z->offs = br->offs;
        z->len = br->len;
        z->znode = nullptr;
        if (z->lnum < c->main_first || z->lnum >= c->leb_cnt || z->offs < 0 ||
            z->offs + z->len > c->leb_size || (z->offs & 7)) {
            ubifs_err(c, "bad branch %d", i);
            return 2;
        }
        int type = key_type(&z->key);
        if (type != UBIFS_INO_KEY && type != UBIFS_DATA_KEY && type != UBIFS_DENT_KEY && type != UBIFS_XENT_KEY) {
            ubifs_err(c, "bad key type at slot %d: %d", i, type);
            return 3;
        }
        if (znode->level) continue;
        // Level-0 branches point at leaves of known lengths (the key types
        // 0 to 3 are the node types of the same numbers).
        int lo = c->ranges_min[type], hi = c->ranges_max[type];
        if (!hi && z->len != lo) {
            ubifs_err(c, "bad target node (type %d) length (%d)", type, z->len);
            ubifs_err(c, "have to be %d", lo);
            return 4;
        }
        if (hi && (z->len < lo || z->len > hi)) {
            ubifs_err(c, "bad target node (type %d) length (%d)", type, z->len);
            ubifs_err(c, "have to be in range of %d-%d", lo, hi);
            return 5;
        }
    }
    for (int i = 0; i + 1 < znode->child_cnt; i++) {
        int cmp = keys_cmp(&znode->zbranch[i].key, &znode->zbranch[i + 1].key);
        if (cmp > 0) {
            ubifs_err(c, "bad key order (keys %d and %d)", i, i + 1);
            return 6;
        }
        // Only entries of distinct names may share a key.
        if (cmp == 0 && !is_hash_key(&znode->zbranch[i].key)) {
            ubifs_err(c, "keys %d and %d are not hashed but equivalent", i, i + 1);
            return 7;
        }
    }
    return 0;
}

}  // namespace

ubifs_znode* ubifs_load_znode(ubifs_info* c, ubifs_zbranch* zbr, ubifs_znode* parent, int iip) {
    ubifs_assert(!zbr->znode);
    auto* znode = static_cast<ubifs_znode*>(kzalloc(c->max_znode_sz, GFP_NOFS));
    if (!znode) return static_cast<ubifs_znode*>(ERR_PTR(-ENOMEM));
    auto* idx = static_cast<ubifs_idx_node*>(kmalloc(c->max_idx_node_sz, GFP_NOFS));
    int err = -ENOMEM;
    if (!idx) goto out;
    err = ubifs_read_node(c, idx, UBIFS_IDX_NODE, zbr->len, zbr->lnum, zbr->offs);
    if (err) goto out;
    if (int bad = read_znode(c, idx, znode)) {
        ubifs_err(c, "bad indexing node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, bad);
        ubifs_dump_node(c, idx);
        err = -EINVAL;
        goto out;
    }
    kfree(idx);
    zbr->znode = znode;
    znode->parent = parent;
    znode->access_time = now_seconds();
    znode->iip = iip;
    c->clean_zn_cnt++;
    atomic_inc(&ubifs_clean_zn_cnt);
    return znode;

out:
    kfree(idx);
    kfree(znode);
    return static_cast<ubifs_znode*>(ERR_PTR(err));
}

int ubifs_search_zbranch(const ubifs_info*, const ubifs_znode* znode, const ubifs_key* key, int* n) {
    int beg = 0, end = znode->child_cnt, mid;
    ubifs_assert(end > 0);
    while (end > beg) {
        mid = (beg + end) >> 1;
        int cmp = keys_cmp(key, &znode->zbranch[mid].key);
        if (cmp > 0) beg = mid + 1;
        else if (cmp < 0) end = mid;
        else {
            *n = mid;
            return 1;
        }
    }
    *n = end - 1;
    ubifs_assert(*n >= -1 && *n < znode->child_cnt);
    if (*n == -1) ubifs_assert(keys_cmp(key, &znode->zbranch[0].key) < 0);
    else ubifs_assert(keys_cmp(key, &znode->zbranch[*n].key) > 0);
    if (*n + 1 < znode->child_cnt) ubifs_assert(keys_cmp(key, &znode->zbranch[*n + 1].key) < 0);
    return 0;
}

ubifs_znode* ubifs_tnc_get_child(ubifs_info* c, ubifs_znode* znode, int n) {
    ubifs_zbranch* zbr = &znode->zbranch[n];
    if (zbr->znode) return zbr->znode;
    return ubifs_load_znode(c, zbr, znode, n);
}

int tnc_next(ubifs_info* c, ubifs_znode** zn, int* n) {
    ubifs_znode* znode = *zn;
    int nn = *n + 1;
    if (nn < znode->child_cnt) {
        *n = nn;
        return 0;
    }
    for (;;) {
        ubifs_znode* zp = znode->parent;
        if (!zp) return -ENOENT;
        nn = znode->iip + 1;
        znode = zp;
        if (nn < znode->child_cnt) {
            znode = ubifs_tnc_get_child(c, znode, nn);
            if (IS_ERR(znode)) return PTR_ERR(znode);
            while (znode->level != 0) {
                znode = ubifs_tnc_get_child(c, znode, 0);
                if (IS_ERR(znode)) return PTR_ERR(znode);
            }
            nn = 0;
            break;
        }
    }
    *zn = znode;
    *n = nn;
    return 0;
}

int tnc_prev(ubifs_info* c, ubifs_znode** zn, int* n) {
    ubifs_znode* znode = *zn;
    int nn = *n;
    if (nn > 0) {
        *n = nn - 1;
        return 0;
    }
    for (;;) {
        ubifs_znode* zp = znode->parent;
        if (!zp) return -ENOENT;
        nn = znode->iip - 1;
        znode = zp;
        if (nn >= 0) {
            znode = ubifs_tnc_get_child(c, znode, nn);
            if (IS_ERR(znode)) return PTR_ERR(znode);
            while (znode->level != 0) {
                nn = znode->child_cnt - 1;
                znode = ubifs_tnc_get_child(c, znode, nn);
                if (IS_ERR(znode)) return PTR_ERR(znode);
            }
            nn = znode->child_cnt - 1;
            break;
        }
    }
    *zn = znode;
    *n = nn;
    return 0;
}

// The descent to level 0; with dirty set, every znode on the path is made
// changeable as it is reached (the tree's writers).
int ubifs_descend_level0(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n, bool dirty) {
    u32 time = now_seconds();
    ubifs_assert(key_type(key) < UBIFS_TRUN_KEY);
    ubifs_znode* znode = c->root_branch.znode;
    if (!znode) {
        znode = ubifs_load_znode(c, &c->root_branch, nullptr, 0);
        if (IS_ERR(znode)) return PTR_ERR(znode);
    }
    if (dirty) {
        znode = dirty_cow_znode(c, &c->root_branch);
        if (IS_ERR(znode)) return PTR_ERR(znode);
    }
    znode->access_time = time;
    int exact;
    for (;;) {
        exact = ubifs_search_zbranch(c, znode, key, n);
        if (znode->level == 0) break;
        if (*n < 0) *n = 0;
        ubifs_zbranch* zbr = &znode->zbranch[*n];
        if (zbr->znode) {
            znode->access_time = time;
            znode = zbr->znode;
        } else {
            znode = ubifs_load_znode(c, zbr, znode, *n);
            if (IS_ERR(znode)) return PTR_ERR(znode);
        }
        if (dirty) {
            znode = dirty_cow_znode(c, zbr);
            if (IS_ERR(znode)) return PTR_ERR(znode);
        }
    }
    *zn = znode;
    if (exact || !is_hash_key(key) || *n != -1) return exact;
    int found = ubifs_lookup_equal_left(c, key, zn, n);
    if (found != 1 || !dirty || (!(*zn)->commit_next && ubifs_zn_dirty(*zn))) return found;
    znode = dirty_cow_bottom_up(c, *zn);
    if (IS_ERR(znode)) return PTR_ERR(znode);
    *zn = znode;
    return 1;
}

int ubifs_lookup_level0(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n) {
    return ubifs_descend_level0(c, key, zn, n, false);
}

int ubifs_lookup_equal_left(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n) {
    // A run of colliding entries may start at the end of the level-0 znode
    // to the left: the index key above can be higher than its first key.
    ubifs_znode* znode = *zn;
    int err = tnc_prev(c, &znode, n);
    if (err == -ENOENT) {
        *n = -1;
        return 0;
    }
    if (err < 0) return err;
    if (keys_cmp(key, &znode->zbranch[*n].key)) {
        *n = -1;
        return 0;
    }
    *zn = znode;
    return 1;
}

int ubifs_tnc_read_node(ubifs_info* c, ubifs_zbranch* zbr, void* node) {
    int type = key_type(&zbr->key);
    ubifs_wbuf* wbuf = ubifs_get_wbuf(c, zbr->lnum);
    int err;
    if (wbuf) err = ubifs_read_node_wbuf(wbuf, node, type, zbr->len, zbr->lnum, zbr->offs);
    else err = ubifs_read_node(c, node, type, zbr->len, zbr->lnum, zbr->offs);
    if (err) return err;
    ubifs_key key1;
    key_read(static_cast<u8*>(node) + UBIFS_CH_SZ, &key1);
    if (!keys_eq(&zbr->key, &key1)) {
        ubifs_err(c, "bad key in node at LEB %d:%d", zbr->lnum, zbr->offs);
        ubifs_dump_node(c, node);
        return -EINVAL;
    }
    return 0;
}

// Entry nodes are cached in their level-0 branch once validated.
static int lnc_add(ubifs_info* c, ubifs_zbranch* zbr, const void* node) {
    ubifs_assert(!zbr->leaf && zbr->len != 0);
    int err = ubifs_validate_entry(c, static_cast<const ubifs_dent_node*>(node));
    if (err) {
        dump_stack();
        ubifs_dump_node(c, node);
        return err;
    }
    void* lnc_node = kmemdup(node, zbr->len, GFP_NOFS);
    if (lnc_node) zbr->leaf = lnc_node;
    return 0;
}

static int lnc_add_directly(ubifs_info* c, ubifs_zbranch* zbr, void* node) {
    ubifs_assert(!zbr->leaf && zbr->len != 0);
    int err = ubifs_validate_entry(c, static_cast<const ubifs_dent_node*>(node));
    if (err) {
        dump_stack();
        ubifs_dump_node(c, node);
        return err;
    }
    zbr->leaf = node;
    return 0;
}

static int tnc_read_node_nm(ubifs_info* c, ubifs_zbranch* zbr, void* node) {
    ubifs_assert(is_hash_key(&zbr->key));
    if (zbr->leaf) {
        ubifs_assert(zbr->len != 0);
        memcpy(node, zbr->leaf, zbr->len);
        return 0;
    }
    int err = ubifs_tnc_read_node(c, zbr, node);
    if (err) return err;
    return lnc_add(c, zbr, node);
}

// How the entry's name sorts against the wanted one.
static int compare_names(const ubifs_dent_node* dent, const char* name, int len) {
    int nlen = dent->nlen;
    int cmp = memcmp(dent->name, name, nlen < len ? nlen : len);
    if (cmp == 0) {
        if (nlen == len) return NAME_EQUAL;
        return nlen < len ? NAME_BEFORE : NAME_AFTER;
    }
    return cmp < 0 ? NAME_BEFORE : NAME_AFTER;
}

static int matches_name(ubifs_info* c, ubifs_zbranch* zbr, const char* name, int len) {
    auto* dent = static_cast<ubifs_dent_node*>(zbr->leaf);
    if (!dent) {
        dent = static_cast<ubifs_dent_node*>(kmalloc(zbr->len, GFP_NOFS));
        if (!dent) return -ENOMEM;
        int err = ubifs_tnc_read_node(c, zbr, dent);
        if (!err) err = lnc_add_directly(c, zbr, dent);
        if (err) {
            kfree(dent);
            return err;
        }
    }
    return compare_names(dent, name, len);
}

// Reads the node a branch points at: 1 if it is the node the branch
// expects (magic, type, length, CRC), 0 if not, or a read error.
static int try_read_node(const ubifs_info* c, void* buf, int type, const ubifs_zbranch* zbr) {
    int err = ubifs_leb_read(c, zbr->lnum, buf, zbr->offs, zbr->len, 1);
    if (err) {
        ubifs_err(c, "cannot read node type %d from LEB %d:%d, error %d", type, zbr->lnum, zbr->offs, err);
        return err;
    }
    const auto* ch = static_cast<const ubifs_node_header*>(buf);
    if (ch->magic != UBIFS_NODE_MAGIC || ch->node_type != type || static_cast<int>(ch->len) != zbr->len) return 0;
    if (type == UBIFS_DATA_NODE && c->no_chk_data_crc && !c->mounting && !c->remounting_rw) return 1;
    u32 crc = crc32_le(0xFFFFFFFF, static_cast<const u8*>(buf) + 8, zbr->len - 8);
    return crc == ch->crc ? 1 : 0;
}

// As try_read_node, and the node must carry the key: a branch whose LEB was
// reused since it was made reads as 0, not as an error.
static int fallible_read_node(const ubifs_info* c, const ubifs_key* key, const ubifs_zbranch* zbr, void* node) {
    int ret = try_read_node(c, node, key_type(key), zbr);
    if (ret != 1) return ret;
    ubifs_key node_key;
    key_read(static_cast<const u8*>(node) + UBIFS_CH_SZ, &node_key);
    return keys_eq(key, &node_key) ? 1 : 0;
}

// matches_name for branches that may dangle: NAME_DANGLING when the branch
// points at no valid entry.
static int fallible_matches_name(ubifs_info* c, ubifs_zbranch* zbr, const char* name, int len) {
    auto* dent = static_cast<ubifs_dent_node*>(zbr->leaf);
    if (!dent) {
        dent = static_cast<ubifs_dent_node*>(kmalloc(zbr->len, GFP_NOFS));
        if (!dent) return -ENOMEM;
        int ret = fallible_read_node(c, &zbr->key, zbr, dent);
        if (ret <= 0) {
            kfree(dent);
            return ret < 0 ? ret : NAME_DANGLING;
        }
        int err = lnc_add_directly(c, zbr, dent);
        if (err) {
            kfree(dent);
            return err;
        }
    }
    return compare_names(dent, name, len);
}

// Looking left has left the equal keys at the last branch of a znode: the
// insertion point is the front of the next znode, which holds them, not
// the end of this one.
static int front_of_next_znode(ubifs_info* c, ubifs_znode** zn, int* n) {
    if (*n != (*zn)->child_cnt - 1) return 0;
    int err = tnc_next(c, zn, n);
    if (err) {
        ubifs_assert(0);
        return err == -ENOENT ? -EINVAL : err;
    }
    ubifs_assert(*n == 0);
    *n = -1;
    return 0;
}

// Finds the entry with the name among branches of equal (hashed) keys. The
// position starts at an exact key match.
int resolve_collision(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n, const char* name, int len) {
    int err = matches_name(c, &(*zn)->zbranch[*n], name, len);
    if (err < 0) return err;
    if (err == NAME_EQUAL) return 1;

    if (err == NAME_AFTER) {
        for (;;) {
            err = tnc_prev(c, zn, n);
            if (err == -ENOENT) {
                ubifs_assert(*n == 0);
                *n = -1;
                return 0;
            }
            if (err < 0) return err;
            if (keys_cmp(&(*zn)->zbranch[*n].key, key)) return front_of_next_znode(c, zn, n);
            err = matches_name(c, &(*zn)->zbranch[*n], name, len);
            if (err < 0) return err;
            if (err == NAME_BEFORE) return 0;
            if (err == NAME_EQUAL) return 1;
        }
    }
    ubifs_znode* znode = *zn;
    int nn = *n;
    for (;;) {
        err = tnc_next(c, &znode, &nn);
        if (err == -ENOENT) return 0;
        if (err < 0) return err;
        if (keys_cmp(&znode->zbranch[nn].key, key)) return 0;
        err = matches_name(c, &znode->zbranch[nn], name, len);
        if (err < 0) return err;
        if (err == NAME_AFTER) return 0;
        *zn = znode;
        *n = nn;
        if (err == NAME_EQUAL) return 1;
    }
}

// With dangling branches the names among equal keys are no longer known to
// be in order: a removal looks both ways and, if the name is not found,
// takes a dangling branch (the entry it names was deleted and its LEB
// reused); an addition stops where the order allows and never takes one.
int fallible_resolve_collision(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n, const char* name,
                               int len, int adding) {
    ubifs_znode* o_znode = nullptr;
    int o_n = 0;
    ubifs_znode* znode = *zn;
    int nn = *n;
    bool unsure = false;
    int cmp = fallible_matches_name(c, &znode->zbranch[nn], name, len);
    if (cmp < 0) return cmp;
    if (cmp == NAME_EQUAL) return 1;
    if (cmp == NAME_DANGLING) {
        o_znode = znode;
        o_n = nn;
        unsure = true;
    } else if (!adding) {
        unsure = true;
    }

    if (cmp == NAME_AFTER || unsure) {
        for (;;) {
            int err = tnc_prev(c, zn, n);
            if (err == -ENOENT) {
                ubifs_assert(*n == 0);
                *n = -1;
                break;
            }
            if (err < 0) return err;
            if (keys_cmp(&(*zn)->zbranch[*n].key, key)) {
                err = front_of_next_znode(c, zn, n);
                if (err) return err;
                break;
            }
            err = fallible_matches_name(c, &(*zn)->zbranch[*n], name, len);
            if (err < 0) return err;
            if (err == NAME_EQUAL) return 1;
            if (err == NAME_DANGLING) {
                o_znode = *zn;
                o_n = *n;
                continue;
            }
            if (!adding) continue;
            if (err == NAME_BEFORE) break;
            unsure = false;
        }
    }

    if (cmp == NAME_BEFORE || unsure) {
        *zn = znode;
        *n = nn;
        for (;;) {
            int err = tnc_next(c, &znode, &nn);
            if (err == -ENOENT) break;
            if (err < 0) return err;
            if (keys_cmp(&znode->zbranch[nn].key, key)) break;
            err = fallible_matches_name(c, &znode->zbranch[nn], name, len);
            if (err < 0) return err;
            if (err == NAME_AFTER) break;
            *zn = znode;
            *n = nn;
            if (err == NAME_EQUAL) return 1;
            if (err == NAME_DANGLING) {
                o_znode = znode;
                o_n = nn;
            }
        }
    }

    if (adding || !o_znode) return 0;
    *zn = o_znode;
    *n = o_n;
    return 1;
}

// Journal heads' LEBs are never collected; other nodes are read without
// the tree's lock, and read again under it if the collector may have
// moved them meanwhile.
int ubifs_tnc_locate(ubifs_info* c, const ubifs_key* key, void* node, int* lnum, int* offs) {
    ubifs_znode* znode;
    int n, err;
    mutex_lock(&c->tnc_mutex);
    int found = ubifs_lookup_level0(c, key, &znode, &n);
    if (found <= 0) {
        mutex_unlock(&c->tnc_mutex);
        return found ? found : -ENOENT;
    }
    ubifs_zbranch* zt = &znode->zbranch[n];
    if (lnum) {
        *lnum = zt->lnum;
        *offs = zt->offs;
    }
    if (is_hash_key(key)) {
        err = tnc_read_node_nm(c, zt, node);
        mutex_unlock(&c->tnc_mutex);
        return err;
    }
    ubifs_zbranch zbr = *zt;
    int gc_seq1 = __atomic_load_n(&c->gc_seq, __ATOMIC_SEQ_CST);
    mutex_unlock(&c->tnc_mutex);

    if (ubifs_get_wbuf(c, zbr.lnum)) return ubifs_tnc_read_node(c, &zbr, node);
    // A failed read, a node that is not the one wanted, or a collection
    // meanwhile: the node may have moved, so the locked read decides.
    err = fallible_read_node(c, key, &zbr, node);
    if (err == 1 && !maybe_leb_gced(c, zbr.lnum, gc_seq1)) return 0;

    mutex_lock(&c->tnc_mutex);
    found = ubifs_lookup_level0(c, key, &znode, &n);
    if (found <= 0) {
        mutex_unlock(&c->tnc_mutex);
        return found ? found : -ENOENT;
    }
    zt = &znode->zbranch[n];
    if (lnum) {
        *lnum = zt->lnum;
        *offs = zt->offs;
    }
    err = ubifs_tnc_read_node(c, zt, node);
    mutex_unlock(&c->tnc_mutex);
    return err;
}

int ubifs_tnc_lookup_nm(ubifs_info* c, const ubifs_key* key, void* node, const char* name, int len) {
    int err = ubifs_tnc_locate(c, key, node, nullptr, nullptr);
    if (err) return err;
    const auto* dent = static_cast<const ubifs_dent_node*>(node);
    if (dent->nlen == len && !memcmp(dent->name, name, len)) return 0;

    // Hashes collide: walk the equal keys comparing names.
    ubifs_znode* znode;
    int n;
    mutex_lock(&c->tnc_mutex);
    int found = ubifs_lookup_level0(c, key, &znode, &n);
    if (!found) err = -ENOENT;
    else if (found < 0) err = found;
    else {
        ubifs_assert(n >= 0);
        found = resolve_collision(c, key, &znode, &n, name, len);
        if (found < 0) err = found;
        else if (!found) err = -ENOENT;
        else err = tnc_read_node_nm(c, &znode->zbranch[n], node);
    }
    mutex_unlock(&c->tnc_mutex);
    return err;
}

void* ubifs_tnc_next_ent(ubifs_info* c, ubifs_key* key, const char* name, int len) {
    ubifs_assert(is_hash_key(key));
    ubifs_znode* znode;
    int n, err;
    void* dent;
    mutex_lock(&c->tnc_mutex);
    err = ubifs_lookup_level0(c, key, &znode, &n);
    if (err < 0) goto out_unlock;
    if (name) {
        if (err) {
            err = resolve_collision(c, key, &znode, &n, name, len);
            if (err < 0) goto out_unlock;
        }
        err = tnc_next(c, &znode, &n);
        if (err) goto out_unlock;
    } else if (!err) {
        err = tnc_next(c, &znode, &n);
        if (err) goto out_unlock;
    } else {
        // A position names every entry of its hash: start at the first of
        // them, not at whichever the search met.
        ubifs_znode* zn = znode;
        int nn = n;
        for (;;) {
            err = tnc_prev(c, &zn, &nn);
            if (err == -ENOENT) break;
            if (err) goto out_unlock;
            if (!keys_eq(&zn->zbranch[nn].key, key)) break;
            znode = zn;
            n = nn;
        }
    }
    {
        ubifs_zbranch* zbr = &znode->zbranch[n];
        dent = kmalloc(zbr->len, GFP_NOFS);
        if (!dent) {
            err = -ENOMEM;
            goto out_unlock;
        }
        if (key_inum(&zbr->key) != key_inum(key) || key_type(&zbr->key) != key_type(key)) {
            err = -ENOENT;
            goto out_free;
        }
        err = tnc_read_node_nm(c, zbr, dent);
        if (err) goto out_free;
        mutex_unlock(&c->tnc_mutex);
        return dent;
    }
out_free:
    kfree(dent);
out_unlock:
    mutex_unlock(&c->tnc_mutex);
    return ERR_PTR(err);
}

namespace {

// The first child in memory of znode (above level 0) at slot from or to
// its right, or none.
ubifs_znode* first_child_from(ubifs_znode* znode, int from) {
    for (int i = from; i < znode->child_cnt; i++)
        if (znode->zbranch[i].znode) return znode->zbranch[i].znode;
    return nullptr;
}

}  // namespace

// The walks below follow parent links and slots, not recursion: an index
// from the flash may be hundreds of levels deep.
ubifs_znode* ubifs_tnc_postorder_first(ubifs_znode* znode) {
    if (!znode) return nullptr;
    while (znode->level) {
        ubifs_znode* child = first_child_from(znode, 0);
        if (!child) break;
        znode = child;
    }
    return znode;
}

ubifs_znode* ubifs_tnc_postorder_next(ubifs_znode* znode) {
    if (!znode->parent) return nullptr;
    ubifs_znode* sibling = first_child_from(znode->parent, znode->iip + 1);
    return sibling ? ubifs_tnc_postorder_first(sibling) : znode->parent;
}

long ubifs_destroy_tnc_subtree(ubifs_znode* znode) {
    long freed = 0;
    ubifs_znode* zn = ubifs_tnc_postorder_first(znode);
    for (;;) {
        for (int n = 0; n < zn->child_cnt; n++) {
            ubifs_zbranch* zbr = &zn->zbranch[n];
            if (!zbr->znode) continue;
            // Cached leaves at level 0 are freed but not counted.
            if (zn->level && !(zbr->znode->flags & (1UL << DIRTY_ZNODE))) freed++;
            cond_resched();
            kfree(zbr->znode);
            zbr->znode = nullptr;
        }
        if (zn == znode) {
            if (!(zn->flags & (1UL << DIRTY_ZNODE))) freed++;
            kfree(zn);
            return freed;
        }
        zn = ubifs_tnc_postorder_next(zn);
    }
}

// The leftmost znode in memory at the given level below z, looking only at
// z's branches from the from-th on.
static ubifs_znode* leftmost_at(ubifs_znode* z, int level, int from) {
    if (z->level <= level) return nullptr;
    ubifs_znode* p = z;
    int i = from;
    for (;;) {
        // Every p here is above the level asked for, so above level 0.
        ubifs_znode* child = first_child_from(p, i);
        if (child) {
            if (child->level == level) return child;
            p = child;
            i = 0;
            continue;
        }
        if (p == z) return nullptr;
        i = p->iip + 1;
        p = p->parent;
    }
}

// The znode after this one in level order (top level first, each level
// from left to right), among those in memory; the root when znode is null.
ubifs_znode* ubifs_tnc_levelorder_next(ubifs_znode* zr, ubifs_znode* znode) {
    if (!znode) return zr;
    int level = znode->level;
    for (ubifs_znode* p = znode; p->parent; p = p->parent)
        if (ubifs_znode* r = leftmost_at(p->parent, level, p->iip + 1)) return r;
    for (int l = level - 1; l >= 0; l--)
        if (ubifs_znode* r = leftmost_at(zr, l, 0)) return r;
    return nullptr;
}

namespace {

// The znode beside znode on its level (dir -1 left, 1 right), loading
// what is missing; null at the edge of the tree.
ubifs_znode* level_neighbour(ubifs_info* c, ubifs_znode* znode, int dir) {
    int level = znode->level;
    for (;;) {
        int n = znode->iip + dir;
        znode = znode->parent;
        if (!znode) return nullptr;
        if (n < 0 || n >= znode->child_cnt) continue;
        znode = ubifs_tnc_get_child(c, znode, n);
        while (!IS_ERR(znode) && znode->level != level)
            znode = ubifs_tnc_get_child(c, znode, dir < 0 ? znode->child_cnt - 1 : 0);
        return znode;
    }
}

bool at_position(const ubifs_zbranch* zbr, int lnum, int offs) { return zbr->lnum == lnum && zbr->offs == offs; }

}  // namespace

ubifs_znode* lookup_znode(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs) {
    ubifs_assert(key_type(key) < UBIFS_TRUN_KEY);
    if (level < 0) return static_cast<ubifs_znode*>(ERR_PTR(-EINVAL));
    ubifs_znode* znode = c->root_branch.znode;
    if (!znode) {
        znode = ubifs_load_znode(c, &c->root_branch, nullptr, 0);
        if (IS_ERR(znode)) return znode;
    }
    if (at_position(&c->root_branch, lnum, offs)) return znode;
    if (level >= znode->level) return nullptr;
    int n;
    for (;;) {
        ubifs_search_zbranch(c, znode, key, &n);
        if (n < 0) {
            // The key lies below this znode's first: the index node, if
            // it is in the tree, hangs to the left.
            znode = level_neighbour(c, znode, -1);
            if (!znode || IS_ERR(znode)) return znode;
            ubifs_search_zbranch(c, znode, key, &n);
            ubifs_assert(n >= 0);
        }
        if (znode->level == level + 1) break;
        znode = ubifs_tnc_get_child(c, znode, n);
        if (IS_ERR(znode)) return znode;
    }
    if (at_position(&znode->zbranch[n], lnum, offs)) return ubifs_tnc_get_child(c, znode, n);
    if (!is_hash_key(key)) return nullptr;
    // Colliding hashed keys: look left, then right, over equal keys.
    ubifs_znode* zn = znode;
    int nn = n;
    for (;;) {
        if (nn > 0) {
            nn--;
        } else {
            zn = level_neighbour(c, zn, -1);
            if (!zn) break;
            if (IS_ERR(zn)) return zn;
            nn = zn->child_cnt - 1;
        }
        if (at_position(&zn->zbranch[nn], lnum, offs)) return ubifs_tnc_get_child(c, zn, nn);
        if (keys_cmp(&zn->zbranch[nn].key, key) < 0) break;
    }
    zn = znode;
    nn = n;
    for (;;) {
        if (++nn >= zn->child_cnt) {
            zn = level_neighbour(c, zn, 1);
            if (!zn || IS_ERR(zn)) return zn;
            nn = 0;
        }
        if (at_position(&zn->zbranch[nn], lnum, offs)) return ubifs_tnc_get_child(c, zn, nn);
        if (keys_cmp(&zn->zbranch[nn].key, key) > 0) return nullptr;
    }
}

int is_idx_node_in_tnc(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs) {
    ubifs_znode* znode = lookup_znode(c, key, level, lnum, offs);
    if (!znode) return 0;
    if (IS_ERR(znode)) return PTR_ERR(znode);
    return ubifs_zn_dirty(znode) ? 1 : 2;
}

namespace {

// Whether a level-0 branch refers to the leaf node at lnum:offs.
int leaf_in_tnc(ubifs_info* c, const ubifs_key* key, int lnum, int offs) {
    ubifs_znode* znode;
    int n;
    int found = ubifs_lookup_level0(c, key, &znode, &n);
    if (found <= 0) return found;
    if (at_position(&znode->zbranch[n], lnum, offs)) return 1;
    if (!is_hash_key(key)) return 0;
    for (int dir = 0; dir < 2; dir++) {
        ubifs_znode* zn = znode;
        int nn = n;
        for (;;) {
            int err = dir ? tnc_next(c, &zn, &nn) : tnc_prev(c, &zn, &nn);
            if (err == -ENOENT) break;
            if (err) return err;
            if (keys_cmp(&zn->zbranch[nn].key, key)) break;
            if (at_position(&zn->zbranch[nn], lnum, offs)) return 1;
        }
    }
    return 0;
}

}  // namespace

int ubifs_tnc_has_node(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs, int is_idx) {
    mutex_lock(&c->tnc_mutex);
    int ret;
    if (is_idx) {
        ret = is_idx_node_in_tnc(c, key, level, lnum, offs);
        // A dirty znode is written anew by the next commit: the node at
        // this position is not needed.
        if (ret >= 0) ret = ret == 2;
    } else {
        ret = leaf_in_tnc(c, key, lnum, offs);
    }
    mutex_unlock(&c->tnc_mutex);
    return ret;
}

// ---- bulk reads ----

// Whether the collector may have moved the nodes of this LEB since it had
// run gc_seq1 times. It publishes the LEB first, then the counter.
static bool maybe_leb_gced(ubifs_info* c, int lnum, int gc_seq1) {
    int gced_lnum = __atomic_load_n(&c->gced_lnum, __ATOMIC_SEQ_CST);
    int gc_seq2 = __atomic_load_n(&c->gc_seq, __ATOMIC_SEQ_CST);
    if (gc_seq1 == gc_seq2) return false;
    if (gc_seq1 + 1 != gc_seq2) return true;
    // One run: it may have finished with another LEB.
    if (__atomic_load_n(&c->gced_lnum, __ATOMIC_SEQ_CST) != gced_lnum) return true;
    return gced_lnum == lnum;
}

int ubifs_tnc_get_bu_keys(ubifs_info* c, ubifs_bulk_read_info* bu) {
    int n, err = 0, lnum = -1, offs = 0, len = 0;
    u32 block = key_block(&bu->first_key);
    u32 inum = key_inum(&bu->first_key);
    ubifs_znode* znode;
    bu->branch_cnt = 0;
    bu->block_cnt = 0;
    bu->reached_end = 0;

    mutex_lock(&c->tnc_mutex);
    int found = ubifs_lookup_level0(c, &bu->first_key, &znode, &n);
    if (found < 0) {
        err = found;
        goto out;
    }
    if (found) {
        ubifs_zbranch* zbr = &znode->zbranch[n];
        len = zbr->len;
        if (len > bu->buf_len) {
            err = -EINVAL;
            goto out;
        }
        bu->branches[bu->branch_cnt++] = *zbr;
        bu->block_cnt = 1;
        lnum = zbr->lnum;
        offs = ubifs_align8(zbr->offs + zbr->len);
    }
    for (;;) {
        err = tnc_next(c, &znode, &n);
        if (err == -ENOENT) {
            bu->reached_end = 1;
            err = 0;
            break;
        }
        if (err) break;
        ubifs_zbranch* zbr = &znode->zbranch[n];
        if (key_inum(&zbr->key) != inum || key_type(&zbr->key) != UBIFS_DATA_KEY) {
            bu->reached_end = 1;
            break;
        }
        if (lnum < 0) {
            lnum = zbr->lnum;
            offs = ubifs_align8(zbr->offs + zbr->len);
            len = zbr->len;
            if (len > bu->buf_len) {
                err = -EINVAL;
                break;
            }
        } else {
            // Only nodes back to back in the same LEB make one read.
            if (zbr->lnum != lnum || zbr->offs != offs) break;
            offs += ubifs_align8(zbr->len);
            len = ubifs_align8(len) + zbr->len;
            if (len > bu->buf_len) break;
        }
        u32 next_block = key_block(&zbr->key);
        bu->block_cnt += static_cast<int>(next_block - block - 1);
        if (bu->block_cnt >= BULK_READ_MAX) break;
        block = next_block;
        bu->branches[bu->branch_cnt++] = *zbr;
        bu->block_cnt++;
        if (bu->branch_cnt >= BULK_READ_MAX || bu->block_cnt >= BULK_READ_MAX) break;
    }
out:
    bu->gc_seq_seen = c->gc_seq;
    mutex_unlock(&c->tnc_mutex);
    if (err) return err;
    if (bu->block_cnt > BULK_READ_MAX) bu->block_cnt = BULK_READ_MAX;
    return 0;
}

// An area of a journal head's LEB: what the write-buffer still holds comes
// from memory, the rest from the flash.
static int read_wbuf(ubifs_wbuf* wbuf, void* buf, int len, int lnum, int offs) {
    const ubifs_info* c = wbuf->c;
    ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(!(offs & 7) && offs < c->leb_size && offs + len <= c->leb_size);
    spin_lock(&wbuf->lock);
    if (wbuf->lnum != lnum || offs + len <= wbuf->offs) {
        spin_unlock(&wbuf->lock);
        return ubifs_leb_read(c, lnum, buf, offs, len, 0);
    }
    int rlen = wbuf->offs - offs;
    if (rlen < 0) rlen = 0;
    memcpy(static_cast<u8*>(buf) + rlen, static_cast<u8*>(wbuf->buf) + offs + rlen - wbuf->offs, len - rlen);
    spin_unlock(&wbuf->lock);
    if (rlen > 0) return ubifs_leb_read(c, lnum, buf, offs, rlen, 0);
    return 0;
}

static int validate_data_node(ubifs_info* c, void* buf, const ubifs_zbranch* zbr) {
    const auto* ch = static_cast<const ubifs_node_header*>(buf);
    int err = -EINVAL;
    ubifs_key key1;
    if (ch->node_type != UBIFS_DATA_NODE) {
        ubifs_err(c, "bad node type (%d but expected %d)", ch->node_type, UBIFS_DATA_NODE);
        goto bad;
    }
    err = ubifs_check_node(c, buf, zbr->lnum, zbr->offs, 0, 0);
    if (err) {
        ubifs_err(c, "expected node type %d", UBIFS_DATA_NODE);
        goto bad;
    }
    err = -EINVAL;
    if (static_cast<int>(ch->len) != zbr->len) {
        ubifs_err(c, "bad node length %d, expected %d", ch->len, zbr->len);
        goto bad;
    }
    key_read(static_cast<u8*>(buf) + UBIFS_CH_SZ, &key1);
    if (!keys_eq(&zbr->key, &key1)) {
        ubifs_err(c, "bad key in node at LEB %d:%d", zbr->lnum, zbr->offs);
        goto bad;
    }
    return 0;
bad:
    ubifs_err(c, "bad node at LEB %d:%d", zbr->lnum, zbr->offs);
    ubifs_dump_node(c, buf);
    dump_stack();
    return err;
}

// Read without tnc_mutex: a collection meanwhile makes the caller fall
// back to reading page by page.
int ubifs_tnc_bulk_read(ubifs_info* c, ubifs_bulk_read_info* bu) {
    int lnum = bu->branches[0].lnum, offs = bu->branches[0].offs;
    const ubifs_zbranch* last = &bu->branches[bu->branch_cnt - 1];
    int len = last->offs + last->len - offs;
    if (len > bu->buf_len) {
        ubifs_err(c, "buffer too small %d vs %d", bu->buf_len, len);
        return -EINVAL;
    }
    ubifs_wbuf* wbuf = ubifs_get_wbuf(c, lnum);
    int err = wbuf ? read_wbuf(wbuf, bu->buf, len, lnum, offs) : ubifs_leb_read(c, lnum, bu->buf, offs, len, 0);
    if (maybe_leb_gced(c, lnum, bu->gc_seq_seen)) return -EAGAIN;
    if (err && err != -EBADMSG) {
        ubifs_err(c, "failed to read from LEB %d:%d, error %d", lnum, offs, err);
        dump_stack();
        return err;
    }
    u8* buf = static_cast<u8*>(bu->buf);
    for (int i = 0; i < bu->branch_cnt; i++) {
        err = validate_data_node(c, buf, &bu->branches[i]);
        if (err) return err;
        buf += ubifs_align8(bu->branches[i].len);
    }
    return 0;
}
