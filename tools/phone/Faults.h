#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Link.h"
#include "Options.h"

// The network faults of --jitter, --loss, --reorder and --duplicate, drawn
// from one generator seeded by --seed so that a run can be repeated. Every
// source of the simulator hands its packets to it as they are made, and it
// sends each one when it is due.
class Faults {
  public:
    explicit Faults(const Options& o);

    // A packet of n samples at `position`, made at `made` (monotonic
    // seconds): dropped, delayed by 0 to --jitter ms, held back behind the
    // next one, or queued twice.
    void add(double made, std::uint32_t position, const float* samples, std::int64_t n);
    // No more packets: the one held back goes out as it is.
    void finish();

    bool empty() const { return queue.empty() && !heldBack; }
    // The due time of the next packet to send; only when not empty().
    double nextDue() const { return queue.front().due; }
    // Sends every packet due before `until`; with `wait`, waits for each
    // one's due time first (answering replies meanwhile), else sends only
    // what is due already.
    void send(Link& link, double until, bool wait);

    // "lost L, reordered R, duplicated D, gaps G smp".
    std::string summary() const;

  private:
    struct Pending {
        double due;
        std::uint32_t position;
        std::vector<float> samples;
    };
    void place(Pending item);
    void transmit(Link& link, const Pending& p);

    const Options& options;
    std::mt19937 random;
    std::uniform_real_distribution<double> unit{0.0, 1.0};
    std::vector<Pending> queue; // sorted by due time
    std::optional<Pending> heldBack;
    long long lost = 0, reordered = 0, duplicated = 0;
    long long gaps = 0;        // samples the receiver finds missing when they arrive
    std::int64_t sentEnd = -1; // end of the newest data sent, as a stream offset
};
