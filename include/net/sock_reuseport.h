// The choice of a receiver among the sockets of a port: the best score
// wins, and ties behind a port-reuse winner are drawn by the four-tuple's
// hash, so that one flow always reaches the same socket while the set of
// sockets holds and the flows spread over all of them.
#pragma once

#include <net/sock.h>
#include <ulvek/types.h>

struct reuseport_choice {
    struct sock* result = nullptr;
    int best = 0;
    u32 phash = 0;
    u32 matches = 0;

    // `hash()` gives the four-tuple's hash; it is computed only once a
    // port-reuse socket leads.
    template <typename Hash>
    void offer(struct sock* sk, int score, Hash hash) {
        if (score > best) {
            result = sk;
            best = score;
            if (sk_reuseport(sk)) {
                phash = hash();
                matches = 1;
            }
        } else if (score == best && result && sk_reuseport(result)) {
            matches++;
            if (((static_cast<u64>(phash) * matches) >> 32) == 0) result = sk;
            phash = phash * 1664525 + 1013904223;
        }
    }
};
