#pragma once

#include <atomic>
#include <thread>
#include <vector>

class HowlSuppressor;

// The howl detectors' spectra off the audio thread: one worker thread that
// serves every given suppressor's analysis (HowlSuppressor::serve) every
// 2 ms, at real-time priority 4 when allowed (below the receiver thread's).
class HowlAnalysis {
  public:
    // Main thread, before the audio starts. Hands each suppressor's analysis
    // to the worker (HowlSuppressor::useWorker) and starts it. The
    // suppressors outlive this object.
    explicit HowlAnalysis(std::vector<HowlSuppressor*> suppressors);
    // Stops the worker after its current turn and waits for it.
    ~HowlAnalysis();
    HowlAnalysis(const HowlAnalysis&) = delete;
    HowlAnalysis& operator=(const HowlAnalysis&) = delete;

  private:
    void run();

    const std::vector<HowlSuppressor*> suppressors;
    std::atomic<bool> stopping{false};
    std::thread worker;
};
