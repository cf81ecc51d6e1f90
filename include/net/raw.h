// The raw socket table and its /proc listing, shared by the families'
// raw sockets: each names its table in its protocol's raw_hash.
#pragma once

#include <net/sock.h>
#include <ulvek/list.h>
#include <ulvek/rwlock.h>

struct inode;
struct file;
struct seq_file;
struct seq_operations;

constexpr int RAW_HTABLE_SIZE = 256;

// A socket sits in bucket (protocol & 255), the table holding a reference.
struct raw_hashinfo {
    rwlock lock;  // guards: ht; writers with bottom halves off, delivery reads
    hash_list_head ht[RAW_HTABLE_SIZE];
};

// What a /proc listing of a raw table walks with.
struct raw_iter_state {
    raw_hashinfo* h;
    int bucket;
};

extern "C" {
void raw_hash_sk(struct sock* sk);
void raw_unhash_sk(struct sock* sk);
// Opens a listing of table h; the sequence starts with the header token.
__must_check int raw_seq_open(inode* i, file* f, raw_hashinfo* h, const seq_operations* ops);
void* raw_seq_start(seq_file* seq, loff_t* pos);
void* raw_seq_next(seq_file* seq, void* v, loff_t* pos);
void raw_seq_stop(seq_file* seq, void* v);
}
