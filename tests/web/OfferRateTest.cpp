// The offers an address may make: a burst, then one per refill interval;
// each address on its own; a bounded number of addresses remembered.

#include "web/OfferRate.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

namespace {

PhoneAddress host(unsigned char last) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000000u | last);
    return PhoneAddress::of(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// How many of `count` offers, one every `everyMs` from `startMs`, are allowed.
int allowed(OfferRate& rate, const PhoneAddress& from, int count, std::int64_t startMs,
            std::int64_t everyMs) {
    int n = 0;
    for (int i = 0; i < count; ++i)
        n += rate.allow(from, startMs + i * everyMs) ? 1 : 0;
    return n;
}

TEST(OfferRate, ABurstThenFivePerSecondForEachAddress) {
    OfferRate rate(5.0, 10.0);
    const PhoneAddress a = host(1), b = host(2);
    // A storm of 1000 offers a second for 2 s: the burst and 5 a second.
    EXPECT_EQ(allowed(rate, a, 2000, 1000, 1), 10 + 9);
    // Another address meanwhile has its own bucket.
    EXPECT_EQ(allowed(rate, b, 20, 2000, 0), 10);
    // The page's pace (one offer every 1.5 s) is never refused, nor a
    // reload now and then after a quiet while.
    EXPECT_EQ(allowed(rate, a, 40, 10000, 1500), 40);
    EXPECT_TRUE(rate.allow(b, 100000));
    // A clock that steps back refills nothing.
    OfferRate once(5.0, 1.0);
    EXPECT_TRUE(once.allow(a, 5000));
    EXPECT_FALSE(once.allow(a, 4000));
    EXPECT_FALSE(once.allow(a, 5100));
    EXPECT_TRUE(once.allow(a, 5200));
}

TEST(OfferRate, KeepsABoundedNumberOfAddressesForgettingIdleOnesFirst) {
    OfferRate rate(5.0, 2.0, 3);
    for (unsigned char n = 1; n <= 3; ++n)
        ASSERT_TRUE(rate.allow(host(n), 0));
    // Three buckets in use: a fourth address waits until one is full again.
    EXPECT_FALSE(rate.allow(host(4), 100));
    EXPECT_TRUE(rate.allow(host(4), 200));
    // Its bucket was new and full, and counts on from there.
    EXPECT_EQ(allowed(rate, host(4), 5, 200, 0), 1);
}

} // namespace
