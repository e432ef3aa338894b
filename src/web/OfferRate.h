#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "net/PhoneAddress.h"

// How many offers each address may make: a token bucket per address, of
// `burst` offers, refilled at `perSecond`. A page makes one offer per
// connection and tries again every 1.5 s at most, so only a device that
// floods the signalling path meets the limit. The buckets of at most
// `addresses` addresses are kept; a full bucket is as good as none and goes
// first when there are more. The clock is the caller's (milliseconds of any
// monotonic clock). One thread (the web thread).
class OfferRate {
  public:
    explicit OfferRate(double perSecond = 5.0, double burst = 10.0, std::size_t addresses = 4096);

    // Whether `from` may make an offer at `nowMs`; an offer allowed takes
    // one from its bucket. False when the bucket is empty, or when all the
    // buckets kept are in use and `from` has none.
    bool allow(const PhoneAddress& from, std::int64_t nowMs);

  private:
    struct Bucket {
        double tokens = 0.0;
        std::int64_t atMs = 0; // when `tokens` was counted
    };
    // The bucket's tokens at nowMs (at most burst).
    double refilled(const Bucket& bucket, std::int64_t nowMs) const;
    // Drops the buckets that are full again at nowMs.
    void forgetFull(std::int64_t nowMs);

    struct Key {
        PhoneAddress address;
        bool operator<(const Key& other) const {
            return address.bytes != other.address.bytes ? address.bytes < other.address.bytes
                                                        : address.scope < other.address.scope;
        }
    };
    const double perSecond;
    const double burst;
    const std::size_t maxAddresses;
    std::map<Key, Bucket> buckets;
};
