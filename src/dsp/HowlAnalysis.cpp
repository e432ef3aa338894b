/*
 * Serves a set of suppressors from one background thread, which sleeps 2 ms after each round,
 * until the destructor raises a flag and joins it.
 */
#include "dsp/HowlAnalysis.h"

#include <pthread.h>
#include <time.h>
#include <utility>

#include "dsp/HowlSuppressor.h"

HowlAnalysis::HowlAnalysis(std::vector<HowlSuppressor*> suppressors_)
    : suppressors(std::move(suppressors_)) {
    // Every suppressor is switched over before the thread exists, so none is served early.
    for (HowlSuppressor* howl : suppressors)
        howl->useWorker();
    worker = std::thread([this] { run(); });
}

HowlAnalysis::~HowlAnalysis() {
    stopping.store(true, std::memory_order_release);
    worker.join();
}

void HowlAnalysis::run() {
    sched_param param{};
    param.sched_priority = 4;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); // refused: default policy
    const timespec wait{0, 2000000};
    while (!stopping.load(std::memory_order_acquire)) {
        for (HowlSuppressor* howl : suppressors)
            howl->serve();
        nanosleep(&wait, nullptr);
    }
}
