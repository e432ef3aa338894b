#pragma once

#include <cstdint>

// The queue target of one jitter buffer: how many samples the reader keeps
// queued before it plays, from the arrival times of the stream's packets.
// It measures each packet's arrival delay against the stream's own
// timeline, and sets the target to the 98th percentile of the extra delay
// above the lowest one seen, within a ceiling.
//
// The adaptive target follows the link both ways. It rises at once; it falls
// at most fallMsPerSecond, as fast as the reader's drift follower drains the
// queue without a sound. The histogram forgets with a time constant of
// forgetSeconds, so an isolated burst of jitter has left it within seconds.
// Beside it a peak detector remembers delay peaks that the target did not
// cover, runs of at least minPeakPackets late arrivals in a row (a burst or
// a stall, not a lone reordered packet): once two have come within
// maxPeakPeriodSeconds of each other, the target is held at the highest one
// until no peak has come for twice the longest period between them.
//
// Receiver thread only: JitterBuffer owns one and calls it from its writer's
// side (write and reset); the reader sees the target through the buffer's
// atomic. Plain state, no atomics: numbers in, numbers out.
class JitterTarget {
  public:
    static constexpr double percentile = 0.98;
    static constexpr double forgetSeconds = 2.0;
    static constexpr double fallMsPerSecond = 3.0;
    // Extra delays above the target that follow one another within this
    // long make up one peak (one burst or stall).
    static constexpr double peakMergeSeconds = 2.0;
    // A peak needs this many consecutive arrivals above the target: a burst
    // or a stall delays packets in a row, a reordered or lone late packet
    // arrives among packets on time.
    static constexpr int minPeakPackets = 3;
    static constexpr double maxPeakSeconds = 5.0;
    static constexpr double maxPeakPeriodSeconds = 40.0;
    static constexpr int maxPeaks = 8;
    // The histogram's bins are 0.5 ms of extra delay each; the last one
    // takes everything from 79.5 ms up.
    static constexpr int histogramBins = 160;

    // rate in Hz; jitterMs: fixed target (0 = adaptive, negative = stay at
    // 5 ms without adapting); maxMs: ceiling of the adaptive target. Both
    // must give a finite sample count that fits 64 bits. Both targets are
    // limited to limit samples (the buffer passes half its ring); a negative
    // ceiling counts as 0, so that the target is never below zero.
    JitterTarget(double rate, double jitterMs, double maxMs, std::int64_t limit);

    // Receiver thread only. The stream starts anew at position 0 (a new
    // stream of the same phone, or the first after forgetPhone): its
    // timeline and delay floor start over. The histogram and the peaks stay.
    void startStream();
    // Receiver thread only. The next stream is another phone's: its first
    // estimate applies at once, and the last phone's delay peaks are
    // forgotten.
    void forgetPhone();

    // Receiver thread only. No allocation, no lock: one pass over the
    // histogram, and a second every 16th packet. A packet of count samples
    // that ends at stream position end (relative to the stream's start)
    // arrived at arrivalSeconds (any steady clock); clockRatio is phone
    // samples per receiver sample. Returns true when it set the target
    // (every 16th adaptive packet, unless the fall has not yet come to a
    // whole sample); the fixed targets never change.
    bool arrive(std::int64_t end, std::int64_t count, double arrivalSeconds, double clockRatio);

    // The target in samples: between 0 and the limit, and at most the
    // ceiling once estimated; the fixed target, or 5 ms before the first
    // estimate.
    std::int64_t target() const { return currentTarget; }

    // Sample rate in Hz.
    const double rate;
    // Samples; 0 = adaptive, negative = stay at the initial 5 ms.
    const std::int64_t fixedTarget;
    // Samples, 0 to the limit: the adaptive target's ceiling.
    const std::int64_t maxTarget;

  private:
    // The target that covers an extra delay with packets of count samples;
    // the peak detector's update and its hold (0: none).
    std::int64_t targetFor(double extraSeconds, std::int64_t count) const;
    void notePeak(double extraSeconds, double now, std::int64_t count);
    std::int64_t heldTarget(double now, std::int64_t count);

    // Samples: the target as last set.
    std::int64_t currentTarget;

    // Seconds: the lowest arrival delay of the stream (arrival time less
    // timelineSeconds), creeping up 1 us per packet; infinite at a stream's
    // start.
    double delayFloor;
    // Seconds: receiver time of the newest packet end on the drift-corrected
    // timeline, relative to the stream's start; timelineEnd is that end's
    // stream position (samples).
    double timelineSeconds = 0.0;
    std::int64_t timelineEnd = 0;
    // Decaying packet counts of the extra delay (above delayFloor) in
    // histogramBins bins of 0.5 ms.
    double histogram[histogramBins] = {};
    // Packets entered into the histogram since creation; every 16th sets
    // the target.
    std::int64_t histogramPackets = 0;
    // The histogram's decay per packet for packets of forgetPacketLength
    // samples (-1: none computed yet).
    double forgetFactor = 1.0;
    std::int64_t forgetPacketLength = -1;
    // Samples: the histogram's own target (without the peak hold).
    std::int64_t histogramTarget = 0;
    // Arrival seconds when the target was last set; false until the first
    // estimate (of the stream after forgetPhone, or since creation).
    double targetSetAt = 0.0;
    bool estimated = false;
    // A delay peak: when it began and its last arrival above the target
    // (arrival seconds), and its highest extra delay (seconds).
    struct Peak {
        double start;
        double last;
        double height;
    };
    // The kept delay peaks, oldest first, and how many there are.
    Peak peaks[maxPeaks] = {};
    int peakCount = 0;
    // The run of consecutive arrivals above the target: its length in
    // packets, when it began (arrival seconds) and its highest extra delay
    // (seconds).
    int runLength = 0;
    double runStart = 0.0;
    double runHeight = 0.0;
};
