// The key system calls: add_key, request_key and keyctl with its commands.
// Strings and payloads from user space are copied in whole before any lock
// is taken; payload copies are wiped before they are freed.
#include "internal.h"

#include <asm/bitops.h>
#include <asm/uaccess.h>
#include <ulvek/capability.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>
#include <ulvek/vmalloc.h>

extern "C" {
// C linkage keeps the names of these three entry points unmangled, so code outside C++ can refer
// to them by plain symbol. They return a serial, a length or zero on success and a negative errno
// on failure.
long sys_add_key(const char* _type, const char* _description, const void* _payload, size_t plen,
                 key_serial_t ringid);
long sys_request_key(const char* _type, const char* _description, const char* _callout_info,
                     key_serial_t destringid);
long sys_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
}

namespace {

// Handed to strndup_user as the limit, which counts the terminator, so the longest description
// accepted is 4095 characters.
constexpr size_t KEY_MAX_DESC_SIZE = 4096;
constexpr size_t KEY_TYPE_NAME_BUF = 32;
// One byte under 1 MiB, that is 1048575. It bounds the kernel memory a caller can make add_key or
// an instantiation allocate; keyctl_update_key has a tighter limit of one page.
constexpr size_t KEY_MAX_PAYLOAD = 1024 * 1024 - 1;

// These numbers are the interface to user space: sys_keyctl receives them as its first argument
// and switches on them. Changing a value breaks existing callers, so a new command needs a new
// number.
enum : int {
    KEYCTL_GET_KEYRING_ID = 0,
    KEYCTL_JOIN_SESSION_KEYRING = 1,
    KEYCTL_UPDATE = 2,
    KEYCTL_REVOKE = 3,
    KEYCTL_CHOWN = 4,
    KEYCTL_SETPERM = 5,
    KEYCTL_DESCRIBE = 6,
    KEYCTL_CLEAR = 7,
    KEYCTL_LINK = 8,
    KEYCTL_UNLINK = 9,
    KEYCTL_SEARCH = 10,
    KEYCTL_READ = 11,
    KEYCTL_INSTANTIATE = 12,
    KEYCTL_NEGATE = 13,
    KEYCTL_SET_REQKEY_KEYRING = 14,
    KEYCTL_SET_TIMEOUT = 15,
    KEYCTL_ASSUME_AUTHORITY = 16,
    KEYCTL_GET_SECURITY = 17,
    KEYCTL_SESSION_TO_PARENT = 18,
    KEYCTL_REJECT = 19,
    KEYCTL_INSTANTIATE_IOV = 20,
    KEYCTL_INVALIDATE = 21,
};


// Copies a key type name: empty or too long is EINVAL, a leading dot
// (internal types) EPERM.
int key_get_type_from_user(char* type, const char* _type) {
    // strncpy_from_user returns the length without the terminator, or the full buffer size when it
    // finds no terminator in that space. A 31-character name returns 31 and is accepted; one of 32
    // or more returns 32 and is refused below.
    long ret = strncpy_from_user(type, _type, KEY_TYPE_NAME_BUF);
    if (ret < 0) return static_cast<int>(ret);
    if (ret == 0 || ret >= static_cast<long>(KEY_TYPE_NAME_BUF)) return -EINVAL;
    if (type[0] == '.') return -EPERM;
    type[KEY_TYPE_NAME_BUF - 1] = '\0';
    return 0;
}

// A kernel copy of user data; large ones may come from the vmalloc area.
void* copy_payload(const void* _payload, size_t plen) {
    // A large contiguous allocation may well fail, and the vmalloc fallback covers that, so the
    // allocation warning is suppressed.
    void* p = kmalloc(plen, GFP_KERNEL | __GFP_NOWARN);
    if (!p) {
        // Up to a page, vmalloc could not help: it works in whole pages too, so the failure is
        // reported at once.
        if (plen <= PAGE_SIZE) return ERR_PTR(-ENOMEM);
        p = vmalloc(plen);
        if (!p) return ERR_PTR(-ENOMEM);
    }
    // A nonzero result means that some bytes could not be copied. The part that did arrive may
    // already hold secret data, so the buffer is wiped on this path as well.
    if (copy_from_user(p, _payload, plen)) {
        kvfree_sensitive(p, plen);
        return ERR_PTR(-EFAULT);
    }
    // The caller owns the buffer and must release it with kvfree_sensitive and the same plen,
    // since it may come from either allocator. Failures come back as an ERR_PTR, not as null.
    return p;
}

// An optional destination keyring (id 0: none), made if it is a special
// keyring not there yet; write permission needed.
long lookup_dest_keyring(key_serial_t id, key_ref_t* dest) {
    *dest = nullptr;
    // Success with a null reference means that no destination was asked for. Callers therefore
    // test the return value for errors and the reference for presence, and put the reference only
    // if it is set.
    if (!id) return 0;
    key_ref_t r = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(r)) return PTR_ERR(r);
    *dest = r;
    return 0;
}

// Returns a kernel string that the caller must kfree, or an ERR_PTR that must not be freed.
char* copy_description(const char* _desc) {
    return strndup_user(_desc, KEY_MAX_DESC_SIZE);
}

}  // namespace

long sys_add_key(const char* _type, const char* _description, const void* _payload, size_t plen,
                 key_serial_t ringid) {
    // The length is checked before anything is copied or allocated, so an oversized request costs
    // nothing.
    if (plen > KEY_MAX_PAYLOAD) return -EINVAL;
    char type[KEY_TYPE_NAME_BUF];
    int r = key_get_type_from_user(type, _type);
    if (r < 0) return r;

    char* description = nullptr;
    if (_description) {
        description = copy_description(_description);
        if (IS_ERR(description)) return PTR_ERR(description);
        // An empty description is treated like an absent one: key_create_or_update gets null in
        // both cases.
        if (!*description) {
            kfree(description);
            description = nullptr;
        } else if (strncmp(type, "keyring", 7) == 0 && description[0] == '.') {
            kfree(description);
            return -EPERM;
        }
    }

    void* payload = nullptr;
    long ret;
    if (_payload) {
        payload = copy_payload(_payload, plen);
        if (IS_ERR(payload)) {
            kfree(description);
            return PTR_ERR(payload);
        }
    }

    // The keyring is looked up only after the user copies are finished, so a faulting pointer is
    // reported ahead of a bad ring id. A special keyring is created here if it does not exist yet.
    key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(keyring_ref)) {
        ret = PTR_ERR(keyring_ref);
    } else {
        key_ref_t key_ref =
            key_create_or_update(keyring_ref, type, description, payload, plen, KEY_PERM_UNDEF, KEY_ALLOC_IN_QUOTA);
        if (!IS_ERR(key_ref)) {
            // The serial is read while the reference is still held; after the put the key could go
            // away.
            ret = key_ref_to_ptr(key_ref)->serial;
            key_ref_put(key_ref);
        } else {
            ret = PTR_ERR(key_ref);
        }
        key_ref_put(keyring_ref);
    }
    // Success and failure both arrive here, so the payload copy is wiped whether or not a key was
    // made. The wipe needs the original plen.
    if (payload) kvfree_sensitive(payload, plen);
    kfree(description);
    return ret;
}

long sys_request_key(const char* _type, const char* _description, const char* _callout_info,
                     key_serial_t destringid) {
    char type[KEY_TYPE_NAME_BUF];
    int r = key_get_type_from_user(type, _type);
    if (r < 0) return r;
    char* description = copy_description(_description);
    if (IS_ERR(description)) return PTR_ERR(description);
    char* callout_info = nullptr;
    size_t callout_len = 0;
    long ret;
    // These variables are declared ahead of the first goto because C++ does not allow a jump to
    // out to pass over an initialization. dest_ref starts as null so that the cleanup can tell
    // whether a keyring was found.
    key_ref_t dest_ref = nullptr;
    key_type* ktype;
    key* k;
    if (_callout_info) {
        callout_info = strndup_user(_callout_info, PAGE_SIZE);
        if (IS_ERR(callout_info)) {
            ret = PTR_ERR(callout_info);
            // The error pointer has been turned into ret and must be cleared, because the cleanup
            // at out passes callout_info to kfree, which accepts null but not an encoded error.
            callout_info = nullptr;
            goto out;
        }
        callout_len = strlen(callout_info);
    }
    ret = lookup_dest_keyring(destringid, &dest_ref);
    if (ret < 0) goto out;
    ktype = key_type_lookup(type);
    if (IS_ERR(ktype)) {
        ret = PTR_ERR(ktype);
        goto out;
    }
    k = request_key_and_link(ktype, description, callout_info, callout_len, nullptr,
                             dest_ref ? key_ref_to_ptr(dest_ref) : nullptr, KEY_ALLOC_IN_QUOTA);
    if (IS_ERR(k)) {
        ret = PTR_ERR(k);
    } else {
        // The returned key may still be under construction, so its serial is handed out only once
        // the wait reports success. If the wait fails, its error is returned and the reference is
        // dropped all the same.
        ret = wait_for_key_construction(k, true);
        if (ret == 0) ret = k->serial;
        key_put(k);
    }
    // The type reference is held across the request and the wait. The earlier failures jump past
    // this line because they hold no type reference.
    key_type_put(ktype);
out:
    if (dest_ref) key_ref_put(dest_ref);
    kfree(callout_info);
    kfree(description);
    return ret;
}

namespace {

// Resolves an id, which may be a special one, to the real serial. With create set to zero a
// special keyring that does not exist is reported as an error and is not made.
long keyctl_get_keyring_ID(key_serial_t id, int create) {
    key_ref_t key_ref = lookup_user_key(id, create ? KEY_LOOKUP_CREATE : 0, KEY_NEED_SEARCH);
    if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
    long ret = key_ref_to_ptr(key_ref)->serial;
    key_ref_put(key_ref);
    return ret;
}

// A null name is passed on as null, while a given name is copied first; the copy belongs to this
// function and is freed after the join, whatever its result.
long keyctl_join_session_keyring(const char* _name) {
    char* name = nullptr;
    if (_name) {
        name = strndup_user(_name, KEY_MAX_DESC_SIZE);
        if (IS_ERR(name)) return PTR_ERR(name);
    }
    long ret = join_session_keyring(name);
    kfree(name);
    return ret;
}

long keyctl_update_key(key_serial_t id, const void* _payload, size_t plen) {
    // An update may carry at most one page, far less than the limit for adding a key. A length of
    // exactly PAGE_SIZE still passes.
    if (plen > PAGE_SIZE) return -EINVAL;
    void* payload = nullptr;
    if (_payload) {
        payload = copy_payload(_payload, plen);
        if (IS_ERR(payload)) return PTR_ERR(payload);
    }
    long ret;
    key_ref_t key_ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
    } else {
        ret = key_update(key_ref, payload, plen);
        key_ref_put(key_ref);
    }
    kvfree_sensitive(payload, plen);
    return ret;
}

long keyctl_revoke_key(key_serial_t id) {
    key_ref_t key_ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
    // Either write or setattr permission is enough to revoke. The second lookup is made only after
    // a permission refusal; other errors, such as a missing key, are returned as they are.
    if (IS_ERR(key_ref) && PTR_ERR(key_ref) == -EACCES) key_ref = lookup_user_key(id, 0, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
    key_revoke(key_ref_to_ptr(key_ref));
    key_ref_put(key_ref);
    return 0;
}

// A lookup with a permission; refused, the administrator still gets a key
// whose flag lets root act on it (and else the first error).
key_ref_t lookup_key_or_root_flag(key_serial_t id, unsigned long lflags, key_perm_t perm, unsigned root_flag) {
    key_ref_t key_ref = lookup_user_key(id, lflags, perm);
    if (!IS_ERR(key_ref) || !capable(CAP_SYS_ADMIN)) return key_ref;
    // A permission mask of zero asks for no particular right, so this lookup only finds the key.
    // The flag test below decides whether the administrator may have it.
    key_ref_t k2 = lookup_user_key(id, 0, 0);
    if (IS_ERR(k2)) return key_ref;
    if (!test_bit(root_flag, &key_ref_to_ptr(k2)->flags)) {
        key_ref_put(k2);
        // The caller sees the error of its own permission check, not a hint that the key exists
        // but lacks the flag. The second reference must be dropped first.
        return key_ref;
    }
    return k2;
}

long keyctl_invalidate_key(key_serial_t id) {
    // Search permission is enough to invalidate. Without it, the administrator may still do so for
    // keys marked with KEY_FLAG_ROOT_CAN_INVAL.
    key_ref_t key_ref = lookup_key_or_root_flag(id, 0, KEY_NEED_SEARCH, KEY_FLAG_ROOT_CAN_INVAL);
    if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
    key_invalidate(key_ref_to_ptr(key_ref));
    key_ref_put(key_ref);
    return 0;
}

long keyctl_keyring_clear(key_serial_t ringid) {
    key_ref_t keyring_ref = lookup_key_or_root_flag(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE, KEY_FLAG_ROOT_CAN_CLEAR);
    if (IS_ERR(keyring_ref)) return PTR_ERR(keyring_ref);
    long ret = keyring_clear(key_ref_to_ptr(keyring_ref));
    key_ref_put(keyring_ref);
    return ret;
}

// Looks up a keyring and a key, then applies op to both.
long keyring_key_op(key_serial_t ringid, unsigned long ring_flags, key_serial_t id, unsigned long key_flags,
                    key_perm_t key_perm, int (*op)(key* keyring, key* k)) {
    // The keyring is resolved first, so when both ids are bad the caller gets the keyring's error.
    // Both references are held until op returns, which keeps the two objects alive during the
    // call.
    key_ref_t keyring_ref = lookup_user_key(ringid, ring_flags, KEY_NEED_WRITE);
    if (IS_ERR(keyring_ref)) return PTR_ERR(keyring_ref);
    key_ref_t key_ref = lookup_user_key(id, key_flags, key_perm);
    long ret;
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
    } else {
        ret = op(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
        key_ref_put(key_ref);
    }
    key_ref_put(keyring_ref);
    return ret;
}

long keyctl_keyring_link(key_serial_t id, key_serial_t ringid) {
    // Arguments arrive as key, then keyring, but the helper takes the keyring first. Linking needs
    // write permission on the keyring and link permission on the key.
    return keyring_key_op(ringid, KEY_LOOKUP_CREATE, id, KEY_LOOKUP_CREATE, KEY_NEED_LINK, key_link);
}

long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid) {
    // No permission on the key itself is demanded, as write permission on the keyring governs its
    // contents. The keyring lookup has no create flag: making a new empty keyring just to remove a
    // link from it would be pointless.
    return keyring_key_op(ringid, 0, id, KEY_LOOKUP_FOR_UNLINK, 0, key_unlink);
}

// Whether the caller holds the authority to instantiate this key.
bool holds_authkey_for(const key* k) {
    // Only the existence of the authority matters here, so the reference obtained by the lookup is
    // dropped at once.
    key* authkey = key_get_instantiation_authkey(k->serial);
    if (IS_ERR(authkey)) return false;
    key_put(authkey);
    return true;
}

// A lookup with a permission; refused for want of it, the key's constructor
// (the holder of its authority) still gets the key.
key_ref_t lookup_key_or_constructing(key_serial_t id, unsigned long lflags, key_perm_t perm) {
    key_ref_t key_ref = lookup_user_key(id, lflags, perm);
    if (!IS_ERR(key_ref) || PTR_ERR(key_ref) != -EACCES) return key_ref;
    // A key under construction is not instantiated yet, so the partial flag is needed to find it
    // at all. If this lookup or the authority check fails, the original -EACCES is what the caller
    // sees.
    key_ref_t k2 = lookup_user_key(id, KEY_LOOKUP_PARTIAL, 0);
    if (IS_ERR(k2)) return key_ref;
    if (!holds_authkey_for(key_ref_to_ptr(k2))) {
        key_ref_put(k2);
        return key_ref;
    }
    return k2;
}

long keyctl_describe_key(key_serial_t keyid, char* buffer, size_t buflen) {
    key_ref_t key_ref = lookup_key_or_constructing(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
    if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
    key* k = key_ref_to_ptr(key_ref);
    size_t desclen = strlen(k->description);
    // The fixed 80 bytes cover everything but the description: two decimal ids of up to 11
    // characters, 8 hex digits, 4 semicolons and the terminator make 35, leaving 45 for the type
    // name.
    size_t cap = 80 + desclen;
    char* tmp = static_cast<char*>(kmalloc(cap, GFP_KERNEL));
    long ret;
    if (!tmp) {
        ret = -ENOMEM;
    } else {
        int n = snprintf(tmp, cap, "%s;%d;%d;%08x;%s", k->type->name, static_cast<int>(shown_id(k->uid)),
                         static_cast<int>(shown_gid(k->gid)), k->perm, k->description);
        // snprintf does not count the terminator, hence the extra one. A missing or too small
        // buffer is no error: nothing is copied and the needed size is returned, so a caller can
        // ask first and then call again with enough room.
        ret = n + 1;
        if (buffer && buflen >= static_cast<size_t>(ret) && copy_to_user(buffer, tmp, static_cast<size_t>(ret)))
            ret = -EFAULT;
        kfree(tmp);
    }
    key_ref_put(key_ref);
    return ret;
}

long keyctl_keyring_search(key_serial_t ringid, const char* _type, const char* _description,
                           key_serial_t destringid) {
    char type[KEY_TYPE_NAME_BUF];
    int r = key_get_type_from_user(type, _type);
    if (r < 0) return r;
    char* description = copy_description(_description);
    if (IS_ERR(description)) return PTR_ERR(description);
    long ret;
    key_ref_t dest_ref = nullptr;
    key_ref_t keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_SEARCH);
    key_type* ktype;
    key_ref_t key_ref;
    // The labels at the end release things in reverse order of acquisition, and each failure jumps
    // to the label that matches what is held so far. Keep that order when adding a step.
    if (IS_ERR(keyring_ref)) {
        ret = PTR_ERR(keyring_ref);
        goto out_desc;
    }
    ret = lookup_dest_keyring(destringid, &dest_ref);
    if (ret < 0) goto out_keyring;
    ktype = key_type_lookup(type);
    if (IS_ERR(ktype)) {
        ret = PTR_ERR(ktype);
        goto out_dest;
    }
    key_ref = keyring_search(keyring_ref, ktype, description);
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
        // An unsuccessful search may end in -EAGAIN, which would suggest to user space that it
        // should try again; it is reported as a plain missing key instead.
        if (ret == -EAGAIN) ret = -ENOKEY;
    } else {
        ret = 0;
        if (dest_ref) {
            // Finding the key took only search rights; putting it into another keyring also needs
            // link permission on the key. If the check or the link fails, the error replaces the
            // serial.
            ret = key_permission(key_ref, KEY_NEED_LINK);
            if (ret == 0) ret = key_link(key_ref_to_ptr(dest_ref), key_ref_to_ptr(key_ref));
        }
        if (ret == 0) ret = key_ref_to_ptr(key_ref)->serial;
        key_ref_put(key_ref);
    }
    key_type_put(ktype);
out_dest:
    if (dest_ref) key_ref_put(dest_ref);
out_keyring:
    key_ref_put(keyring_ref);
out_desc:
    kfree(description);
    return ret;
}

long keyctl_read_key(key_serial_t keyid, char* buffer, size_t buflen) {
    // The lookup asks for no permission because the rules for reading are applied separately
    // below. Its failures are all reported as -ENOKEY.
    key_ref_t key_ref = lookup_user_key(keyid, 0, 0);
    if (IS_ERR(key_ref)) return -ENOKEY;
    key* k = key_ref_to_ptr(key_ref);
    long ret = key_permission(key_ref, KEY_NEED_READ);
    // A possessor may read a key it lacks read permission for: user space
    // relies on this long-standing rule.
    if (ret < 0 && is_key_possessed(key_ref)) ret = 0;
    if (ret == 0) ret = key_validate(k);
    if (ret == 0) {
        if (!k->type->read) {
            ret = -EOPNOTSUPP;
        } else {
            down_read(&k->sem);
            // The key may have been revoked or have expired while this thread waited for the
            // semaphore, so the earlier check is repeated. Holding the semaphore for reading keeps
            // writers out while the type's read method runs.
            ret = key_validate(k);
            // A negative key has no payload to read.
            if (ret == 0) ret = test_bit(KEY_FLAG_NEGATIVE, &k->flags) ? k->type_data.reject_error
                                                                        : k->type->read(k, buffer, buflen);
            up_read(&k->sem);
        }
    }
    key_ref_put(key_ref);
    return ret;
}

long keyctl_chown_key(key_serial_t id, u32 uid, u32 gid) {
    // INVALID_UID in either argument means "leave unchanged". With both unchanged there is nothing
    // to do, and the key is not even looked up.
    if (uid == INVALID_UID && gid == INVALID_UID) return 0;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
    key* k = key_ref_to_ptr(key_ref);
    key_user* newowner = nullptr;
    // The former owner record is remembered here and released only after the semaphore is dropped.
    key_user* zapowner = nullptr;
    long ret = -EACCES;
    const cred* c = current_cred();
    down_write(&k->sem);
    // Without CAP_SYS_ADMIN the uid may only restate the present owner, and the group may only
    // become the caller's fsgid or one of its supplementary groups. ret is already -EACCES for
    // these exits.
    if (!capable(CAP_SYS_ADMIN)) {
        if (uid != INVALID_UID && k->uid != uid) goto error_put;
        if (gid != INVALID_UID && gid != k->gid && gid != c->fsgid && !groups_search(c->group_info, gid))
            goto error_put;
    }
    if (uid != INVALID_UID && uid != k->uid) {
        ret = -ENOMEM;
        newowner = key_user_lookup(uid);
        if (!newowner) goto error_put;
        // The new owner is charged before the old one is credited, so a refusal leaves both
        // accounts as they were. For a key with quotalen 100, one key and 100 bytes move across.
        // The two user locks are taken one after the other, never nested, so two opposite
        // transfers cannot deadlock on them.
        if (test_bit(KEY_FLAG_IN_QUOTA, &k->flags)) {
            spin_lock(&newowner->lock);
            if (!key_quota_fits(newowner, k->quotalen)) {
                spin_unlock(&newowner->lock);
                ret = -EDQUOT;
                key_user_put(newowner);
                goto error_put;
            }
            newowner->qnkeys++;
            newowner->qnbytes += k->quotalen;
            spin_unlock(&newowner->lock);
            spin_lock(&k->user->lock);
            k->user->qnkeys--;
            k->user->qnbytes -= k->quotalen;
            spin_unlock(&k->user->lock);
        }
        atomic_dec(&k->user->nkeys);
        atomic_inc(&newowner->nkeys);
        // nkeys counts keys of whatever state, nikeys only instantiated ones, so the second
        // counter moves only if this key had been counted there.
        if (test_bit(KEY_FLAG_INSTANTIATED, &k->flags)) {
            atomic_dec(&k->user->nikeys);
            atomic_inc(&newowner->nikeys);
        }
        zapowner = k->user;
        // The reference from key_user_lookup passes to the key here, so newowner is not put on the
        // success path.
        k->user = newowner;
        k->uid = uid;
    }
    if (gid != INVALID_UID) k->gid = gid;
    ret = 0;
error_put:
    up_write(&k->sem);
    key_put(k);
    if (zapowner) key_user_put(zapowner);
    return ret;
}

long keyctl_setperm_key(key_serial_t id, key_perm_t perm) {
    // Bits outside the possessor, user, group and other sets are refused before the key is looked
    // up, so an undefined bit cannot be stored in perm.
    if (perm & ~(KEY_POS_ALL | KEY_USR_ALL | KEY_GRP_ALL | KEY_OTH_ALL)) return -EINVAL;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
    key* k = key_ref_to_ptr(key_ref);
    long ret = -EACCES;
    down_write(&k->sem);
    // Setattr permission got the caller this far, but changing the mask also takes ownership of
    // the key or CAP_SYS_ADMIN. The test runs under the semaphore because keyctl_chown_key changes
    // the uid under it.
    if (capable(CAP_SYS_ADMIN) || current_cred()->fsuid == k->uid) {
        k->perm = perm;
        ret = 0;
    }
    up_write(&k->sem);
    key_put(k);
    return ret;
}

// The destination keyring of an instantiation: none, a given keyring, or
// the one recorded in the authority.
long get_instantiation_keyring(key_serial_t ringid, const request_key_auth* rka, key** dest) {
    *dest = nullptr;
    // Zero means no destination, a positive id names a real keyring, and negative ids select the
    // one recorded in the authority: -3 or -8 yields rka->dest_keyring, -7 gives -EINVAL and -9
    // gives -ENOKEY. A non-null result carries a reference that the caller must put.
    if (ringid == 0) return 0;
    if (ringid > 0) {
        key_ref_t dkref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(dkref)) return PTR_ERR(dkref);
        *dest = key_ref_to_ptr(dkref);
        return 0;
    }
    if (ringid == -7) return -EINVAL;
    if (ringid >= -8) {
        *dest = key_get(rka->dest_keyring);
        return 0;
    }
    return -ENOKEY;
}

// Drops the assumed authority from the caller's credentials.
void keyctl_change_reqkey_auth(key* k) {
    // Credentials are not edited in place: a private copy is prepared, changed and then committed.
    // The copy holds its own reference to the old authority, which is put before the new value
    // goes in.
    cred* nw = prepare_creds();
    if (!nw) return;
    key_put(nw->request_key_auth);
    nw->request_key_auth = key_get(k);
    commit_creds(nw);
}

long keyctl_instantiate_key_common(key_serial_t id, const iovec* payload_iov, unsigned ioc, size_t plen,
                                   key_serial_t ringid) {
    if (plen > KEY_MAX_PAYLOAD) return -EINVAL;
    key* instkey = current_cred()->request_key_auth;
    if (!instkey) return -EPERM;
    auto* rka = static_cast<request_key_auth*>(instkey->payload.data);
    // An authority covers a single key. The id from user space must match the serial recorded in
    // it, so holding the authority for one key gives no right to instantiate another.
    if (rka->target_key->serial != id) return -EPERM;

    void* payload = nullptr;
    if (plen && payload_iov) {
        payload = kmalloc(plen, GFP_KERNEL | __GFP_NOWARN);
        if (!payload && plen > PAGE_SIZE) payload = vmalloc(plen);
        if (!payload) return -ENOMEM;
        size_t off = 0;
        for (unsigned i = 0; i < ioc && off < plen; i++) {
            size_t n = payload_iov[i].iov_len;
            // Clamps the segment to the space left, so the copy cannot run past the buffer. With
            // plen 10 and segments of 6 and 8 bytes, the first copies 6 and the second only 4.
            if (n > plen - off) n = plen - off;
            if (copy_from_user(static_cast<char*>(payload) + off, payload_iov[i].iov_base, n)) {
                kvfree_sensitive(payload, plen);
                return -EFAULT;
            }
            off += n;
        }
    }
    key* dest_keyring;
    long ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
    if (ret == 0) {
        ret = key_instantiate_and_link(rka->target_key, payload, plen, dest_keyring, instkey);
        key_put(dest_keyring);
        // The authority is used up by a successful instantiation; after a failure the caller keeps
        // it.
        if (ret == 0) keyctl_change_reqkey_auth(nullptr);
    }
    kvfree_sensitive(payload, plen);
    return ret;
}

long keyctl_instantiate_key(key_serial_t id, const void* _payload, size_t plen, key_serial_t ringid) {
    if (_payload && plen) {
        // Wraps the single buffer as a one-element vector so that both instantiate commands share
        // one copy loop. The const_cast is harmless because the common code only reads from the
        // segment.
        iovec iov = {const_cast<void*>(_payload), plen};
        return keyctl_instantiate_key_common(id, &iov, 1, plen, ringid);
    }
    return keyctl_instantiate_key_common(id, nullptr, 0, 0, ringid);
}

long keyctl_instantiate_key_iov(key_serial_t id, const iovec* _payload_iov, unsigned ioc, key_serial_t ringid) {
    if (!_payload_iov || !ioc) return keyctl_instantiate_key_common(id, nullptr, 0, 0, ringid);
    iovec iovstack[UIO_FASTIOV];
    iovec* iov = iovstack;
    // Copies and checks the user's vector, returning the total byte count. A vector of more than
    // UIO_FASTIOV entries does not fit iovstack, so iov is then pointed at an allocated array,
    // which is why the exits compare the two before freeing.
    ssize_t ret = rw_copy_check_uvector(_payload_iov, ioc, UIO_FASTIOV, iovstack, &iov);
    if (ret < 0) {
        if (iov != iovstack) kfree(iov);
        return ret;
    }
    long r = keyctl_instantiate_key_common(id, iov, ioc, static_cast<size_t>(ret), ringid);
    if (iov != iovstack) kfree(iov);
    return r;
}

long keyctl_reject_key(key_serial_t id, unsigned timeout, unsigned error, key_serial_t ringid) {
    // Accepts 1 to 4094; as error is unsigned, the first test catches only zero. The restart codes
    // are internal to the kernel's system call return path and must not be stored as a key's
    // error, where they could later be returned to a caller.
    if (error <= 0 || error >= 4095 || error == ERESTARTSYS || error == ERESTARTNOINTR ||
        error == ERESTARTNOHAND || error == ERESTART_RESTARTBLOCK)
        return -EINVAL;
    key* instkey = current_cred()->request_key_auth;
    if (!instkey) return -EPERM;
    auto* rka = static_cast<request_key_auth*>(instkey->payload.data);
    if (rka->target_key->serial != id) return -EPERM;
    key* dest_keyring;
    long ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
    if (ret < 0) return ret;
    ret = key_reject_and_link(rka->target_key, timeout, error, dest_keyring, instkey);
    key_put(dest_keyring);
    if (ret == 0) keyctl_change_reqkey_auth(nullptr);
    return ret;
}

long keyctl_set_timeout(key_serial_t id, unsigned timeout) {
    // The constructor of a key may set its timeout even without setattr permission, and the
    // partial flag lets this happen before the key is instantiated.
    key_ref_t key_ref = lookup_key_or_constructing(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
    key_set_timeout(key_ref_to_ptr(key_ref), timeout);
    key_ref_put(key_ref);
    return 0;
}

long keyctl_get_security(key_serial_t keyid, char* buffer, size_t buflen) {
    key_ref_t key_ref = lookup_key_or_constructing(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
    if (IS_ERR(key_ref)) return PTR_ERR(key_ref);
    // The answer is an empty label, so the length is 1 for the terminator alone. It is returned
    // even when no buffer was given, and the view check above still applies.
    long ret = 1;
    if (buffer && buflen > 0) {
        char nul = '\0';
        if (copy_to_user(buffer, &nul, 1)) ret = -EFAULT;
    }
    key_ref_put(key_ref);
    return ret;
}

}  // namespace

long sys_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) {
    // Narrowing to the signed serial type restores negative special ids: -8 arrives as a huge
    // unsigned long and becomes -8 again.
    auto id = [](unsigned long a) { return static_cast<key_serial_t>(a); };
    switch (option) {
        case KEYCTL_GET_KEYRING_ID: return keyctl_get_keyring_ID(id(arg2), static_cast<int>(arg3));
        case KEYCTL_JOIN_SESSION_KEYRING: return keyctl_join_session_keyring(reinterpret_cast<const char*>(arg2));
        case KEYCTL_UPDATE: return keyctl_update_key(id(arg2), reinterpret_cast<const void*>(arg3), arg4);
        case KEYCTL_REVOKE: return keyctl_revoke_key(id(arg2));
        case KEYCTL_CHOWN: return keyctl_chown_key(id(arg2), static_cast<u32>(arg3), static_cast<u32>(arg4));
        case KEYCTL_SETPERM: return keyctl_setperm_key(id(arg2), static_cast<key_perm_t>(arg3));
        case KEYCTL_DESCRIBE: return keyctl_describe_key(id(arg2), reinterpret_cast<char*>(arg3), arg4);
        case KEYCTL_CLEAR: return keyctl_keyring_clear(id(arg2));
        case KEYCTL_LINK: return keyctl_keyring_link(id(arg2), id(arg3));
        case KEYCTL_UNLINK: return keyctl_keyring_unlink(id(arg2), id(arg3));
        case KEYCTL_SEARCH:
            return keyctl_keyring_search(id(arg2), reinterpret_cast<const char*>(arg3),
                                         reinterpret_cast<const char*>(arg4), id(arg5));
        case KEYCTL_READ: return keyctl_read_key(id(arg2), reinterpret_cast<char*>(arg3), arg4);
        case KEYCTL_INSTANTIATE:
            return keyctl_instantiate_key(id(arg2), reinterpret_cast<const void*>(arg3), arg4, id(arg5));
        // Negating is rejecting with a fixed ENOKEY. As no error is passed in, the keyring id sits
        // in the fourth argument here, but in the fifth for KEYCTL_REJECT.
        case KEYCTL_NEGATE: return keyctl_reject_key(id(arg2), static_cast<unsigned>(arg3), ENOKEY, id(arg4));
        case KEYCTL_SET_REQKEY_KEYRING: return keyctl_set_reqkey_keyring(static_cast<int>(arg2));
        case KEYCTL_SET_TIMEOUT: return keyctl_set_timeout(id(arg2), static_cast<unsigned>(arg3));
        case KEYCTL_ASSUME_AUTHORITY: return keyctl_assume_authority(id(arg2));
        case KEYCTL_GET_SECURITY: return keyctl_get_security(id(arg2), reinterpret_cast<char*>(arg3), arg4);
        case KEYCTL_SESSION_TO_PARENT: return keyctl_session_to_parent();
        case KEYCTL_REJECT:
            return keyctl_reject_key(id(arg2), static_cast<unsigned>(arg3), static_cast<unsigned>(arg4), id(arg5));
        case KEYCTL_INSTANTIATE_IOV:
            return keyctl_instantiate_key_iov(id(arg2), reinterpret_cast<const iovec*>(arg3),
                                              static_cast<unsigned>(arg4), id(arg5));
        case KEYCTL_INVALIDATE: return keyctl_invalidate_key(id(arg2));
        default: return -EOPNOTSUPP;
    }
}
