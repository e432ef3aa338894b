/*
 * Decides the fate of each packet by random draws and passes the due ones to Link. add() settles
 * loss, delay and duplication at once, and place() inserts by due time, so send() need only look
 * at the front of the queue. One packet at most is held back; finish() releases it and belongs
 * after the last add(). The options are kept by reference and must outlive this object.
 */
#include "Faults.h"

#include <algorithm>
#include <cstdio>

Faults::Faults(const Options& o) : options(o), random(o.seed) {}

void Faults::place(Pending item) {
    auto at = std::upper_bound(queue.begin(), queue.end(), item.due,
                               [](double d, const Pending& q) { return d < q.due; });
    queue.insert(at, std::move(item));
}

void Faults::add(double made, std::uint32_t position, const float* samples, std::int64_t n) {
    Pending p{made + unit(random) * options.jitterMs / 1000.0, position,
              std::vector<float>(samples, samples + n)};
    // A dropped packet skips the next two draws, so changing these conditions or their order
    // shifts the faults of later packets under the same seed.
    const bool drop = unit(random) < options.loss;
    const bool swap = !drop && unit(random) < options.reorder;
    const bool twice = !drop && unit(random) < options.duplicate;
    if (drop) {
        ++lost;
        return;
    }
    if (twice) {
        ++duplicated;
        place(p);
    }
    if (swap && !heldBack) {
        ++reordered;
        heldBack = std::move(p);
    } else if (heldBack) {
        // The held packet follows the one after it.
        Pending late = std::move(*heldBack);
        heldBack.reset();
        // place() puts a packet behind those with the same due time, so raising this one's time
        // and placing p first makes sure the two leave swapped.
        late.due = std::max(late.due, p.due);
        place(std::move(p));
        place(std::move(late));
    } else {
        place(std::move(p));
    }
}

void Faults::finish() {
    if (heldBack) {
        queue.push_back(std::move(*heldBack));
        heldBack.reset();
    }
}

void Faults::transmit(Link& link, const Pending& p) {
    // The unsigned subtraction survives a wrap of the position: with a first position of
    // 4294967200, position 144 gives offset 240.
    const std::int64_t start = static_cast<std::int64_t>(p.position - options.position);
    const std::int64_t n = static_cast<std::int64_t>(p.samples.size());
    if (sentEnd < 0)
        sentEnd = start;
    // With 240-sample packets, offset 480 sent right after offset 0 adds 240; the missing packet
    // arriving later does not take it back.
    if (start > sentEnd)
        gaps += start - sentEnd;
    sentEnd = std::max(sentEnd, start + n);
    link.send(p.position, p.samples.data(), n);
}

void Faults::send(Link& link, double until, bool wait) {
    while (!queue.empty() && queue.front().due < until) {
        if (wait)
            waitUntil(link, queue.front().due);
        else if (queue.front().due > monotonicSeconds())
            return;
        transmit(link, queue.front());
        queue.erase(queue.begin());
    }
}

std::string Faults::summary() const {
    char text[160];
    std::snprintf(text, sizeof text, "lost %lld, reordered %lld, duplicated %lld, gaps %lld smp",
                  lost, reordered, duplicated, gaps);
    return text;
}
