/*
 * Keeps a token count per address and refills it only when it is looked at, from the time passed,
 * so no timer runs. allow finds or makes the bucket, refills it and then takes one token.
 */
#include "web/OfferRate.h"

#include <algorithm>

OfferRate::OfferRate(double rate, double size, std::size_t addresses)
    : perSecond(rate), burst(size), maxAddresses(addresses) {}

double OfferRate::refilled(const Bucket& bucket, std::int64_t nowMs) const {
    // A time earlier than the bucket's counts as none passed. At 5 per second, 200 ms adds 1
    // token.
    const double elapsed = static_cast<double>(std::max<std::int64_t>(0, nowMs - bucket.atMs));
    return std::min(burst, bucket.tokens + elapsed * perSecond / 1000.0);
}

void OfferRate::forgetFull(std::int64_t nowMs) {
    for (auto i = buckets.begin(); i != buckets.end();)
        i = refilled(i->second, nowMs) >= burst ? buckets.erase(i) : std::next(i);
}

bool OfferRate::allow(const PhoneAddress& from, std::int64_t nowMs) {
    const Key key{from};
    auto i = buckets.find(key);
    if (i == buckets.end()) {
        if (buckets.size() >= maxAddresses)
            forgetFull(nowMs);
        if (buckets.size() >= maxAddresses)
            return false;
        i = buckets.emplace(key, Bucket{burst, nowMs}).first;
    }
    Bucket& bucket = i->second;
    bucket.tokens = refilled(bucket, nowMs);
    bucket.atMs = std::max(bucket.atMs, nowMs);
    if (bucket.tokens < 1.0)
        return false;
    bucket.tokens -= 1.0;
    return true;
}
