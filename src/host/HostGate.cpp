/*
 * Decides whether a request may use the host page, from its address, its key and the time given.
 * check() looks at the address's strikes first, compares the key next and records a strike last,
 * with makeRoom() keeping the map bounded before a new address goes in. setKey() replaces the key
 * and raises the generation, by which HostService finds the streams opened under an earlier key.
 * Strikes stay with their address when the key changes.
 */
#include "host/HostGate.h"

#include <cstring>

#include <openssl/crypto.h>

#include "host/HostKey.h"

HostGate::HostGate(std::string key) : key_(std::move(key)) {}

// Takes the key as given; its form is tested in check(), at each comparison. The generation rises
// even when the new key equals the old one, so streams already open count as old after every call.
void HostGate::setKey(std::string key) {
    key_ = std::move(key);
    ++generation_;
}

// With maxWrong at 10, the first ten wrong requests are answered forbidden. The tenth also starts
// the block, so the eleventh is the first to get tooMany.
HostGate::Verdict HostGate::check(const std::string& address, const char* key, std::int64_t nowMs) {
    auto found = strikes.find(address);
    if (found != strikes.end()) {
        Strikes& s = found->second;
        // A blocked address is turned away before its key is looked at, so even the right key does
        // not end a block early. Requests refused here are not counted and do not lengthen the
        // block.
        if (s.blockedUntilMs != 0 && nowMs < s.blockedUntilMs)
            return Verdict::tooMany;
        // A block that has run out, or a window that has passed, wipes the record, and this
        // request is judged as the address's first. The window runs from the first strike, not the
        // latest, so slow mistakes do not add up for ever.
        if (s.blockedUntilMs != 0 || nowMs - s.firstMs >= windowMs) {
            strikes.erase(found);
            found = strikes.end();
        }
    }
    // The lengths are public (every key has the same); the bytes are
    // compared in constant time.
    const bool right = key != nullptr && HostKey::wellFormed(key_) &&
                       std::strlen(key) == key_.size() &&
                       CRYPTO_memcmp(key, key_.data(), key_.size()) == 0;
    // The right key adds no strike, and it leaves earlier ones standing until their window ends.
    if (right)
        return Verdict::allowed;
    if (found == strikes.end()) {
        // Room is made before the new entry goes in, so makeRoom() cannot choose the newcomer for
        // removal.
        makeRoom(nowMs);
        found = strikes.emplace(address, Strikes{0, nowMs, 0}).first;
    }
    Strikes& s = found->second;
    if (++s.count >= maxWrong)
        s.blockedUntilMs = nowMs + blockMs;
    return Verdict::forbidden;
}

// Below maxAddresses this returns at once, so the walk over the map is paid for only when it is
// full. Expired records go first, by the same test as in check(); if that frees no place, one live
// record is given up.
void HostGate::makeRoom(std::int64_t nowMs) {
    if (strikes.size() < maxAddresses)
        return;
    for (auto i = strikes.begin(); i != strikes.end();) {
        const Strikes& s = i->second;
        const bool over =
            s.blockedUntilMs != 0 ? nowMs >= s.blockedUntilMs : nowMs - s.firstMs >= windowMs;
        // erase() returns the entry after the erased one; the old iterator is invalid by then and
        // could not be advanced.
        i = over ? strikes.erase(i) : std::next(i);
    }
    if (strikes.size() < maxAddresses)
        return;
    // Still full: the unblocked address with the oldest first strike goes
    // (a blocked one only when every one is blocked).
    auto oldest = strikes.end();
    for (auto i = strikes.begin(); i != strikes.end(); ++i) {
        const bool blocked = i->second.blockedUntilMs != 0;
        // The pick changes to an unblocked entry over a blocked one, or to the earlier first
        // strike where both are alike. Unblocked since 500 beats blocked since 100, and unblocked
        // since 300 then beats 500.
        if (oldest == strikes.end() || (!blocked && oldest->second.blockedUntilMs != 0) ||
            (blocked == (oldest->second.blockedUntilMs != 0) &&
             i->second.firstMs < oldest->second.firstMs))
            oldest = i;
    }
    strikes.erase(oldest);
}
