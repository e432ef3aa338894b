/*
 * Records JACK sources into buffers of a fixed size and notes the time, first frame, frame time
 * and length of each cycle, so that a test can tell when a frame was read and whether cycles were
 * skipped before it. JACK's thread writes in process(); the other methods read what the two atomic
 * counters have published, and poll them when they have to wait. The constructor sets ok_ only
 * after connecting every source and seeing new cycles arrive, and returns early on any failure.
 */
#include "support/JackCapture.h"

#include "support/Signal.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace testsupport {
namespace {
// Together with the process id this keeps client names apart, both within one process and between
// several running at once.
std::atomic<int> serial{0};
} // namespace

// The cycle tables have room for cycles of 16 frames or more: a capacity of 48000 gives 3001
// entries, and process() stops recording once they are full.
JackCapture::JackCapture(const std::vector<std::string>& sources, std::int64_t capacity)
    : cycleTimes_(std::make_unique<jack_time_t[]>(static_cast<std::size_t>(capacity / 16 + 1))),
      cycleStarts_(std::make_unique<std::int64_t[]>(static_cast<std::size_t>(capacity / 16 + 1))),
      cycleFrames_(std::make_unique<jack_nframes_t[]>(static_cast<std::size_t>(capacity / 16 + 1))),
      cycleSizes_(std::make_unique<jack_nframes_t[]>(static_cast<std::size_t>(capacity / 16 + 1))),
      capacity_(capacity) {
    const std::string name = "capture-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    jack_status_t status{};
    // With JackNoStartServer the open fails when no server runs, instead of starting one.
    client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (client_ == nullptr) {
        std::printf("capture: open failed, status 0x%x\n", static_cast<unsigned>(status));
        return;
    }
    // Ports and buffers are all made before activation, because process() walks both lists on
    // JACK's thread and must not allocate there.
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::string port = "in_" + std::to_string(i + 1);
        ports_.push_back(
            jack_port_register(client_, port.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
        data_.push_back(std::make_unique<float[]>(static_cast<std::size_t>(capacity)));
        if (ports_.back() == nullptr) {
            std::printf("capture: register failed\n");
            return;
        }
    }
    if (jack_set_process_callback(client_, &JackCapture::process, this) != 0 ||
        jack_set_xrun_callback(client_, &JackCapture::xrun, this) != 0 ||
        jack_activate(client_) != 0) {
        std::printf("capture: activate failed\n");
        return;
    }
    // Connecting comes after activation, as JACK connects only the ports of active clients. The
    // loop goes on after a failure so that each bad source is printed.
    bool connected = true;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const int r = jack_connect(client_, sources[i].c_str(), jack_port_name(ports_[i]));
        if (r != 0) {
            std::printf("capture: connect %s failed (%d)\n", sources[i].c_str(), r);
        }
        connected = connected && r == 0;
    }
    if (!connected) {
        return;
    }
    // A connection takes effect with a later cycle; wait until the graph
    // shows it and two more cycles have been recorded, so that everything
    // the sources play from now on is captured.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // This wait and the next share the one deadline of ten seconds.
    for (;;) {
        const bool visible = std::all_of(ports_.begin(), ports_.end(),
                                         [](jack_port_t* p) { return jack_port_connected(p) > 0; });
        if (visible) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::printf("capture: connection not visible\n");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The first cycle to finish from here may have begun before the connections were seen; the
    // second began after. These cycles use up capacity too, so it must leave room for them.
    const std::int64_t seen = cyclesDone_.load(std::memory_order_acquire);
    while (cyclesDone_.load(std::memory_order_acquire) < seen + 2) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::printf("capture: no cycles\n");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ok_ = true;
}

JackCapture::~JackCapture() {
    if (client_ != nullptr) {
        // Stops the callbacks before the client is closed and the buffers they write to are freed.
        jack_deactivate(client_);
        jack_client_close(client_);
    }
}

int JackCapture::process(jack_nframes_t n, void* self) {
    auto* me = static_cast<JackCapture*>(self);
    // Relaxed is enough, as only this thread changes the counter.
    const std::int64_t done = me->frames_.load(std::memory_order_relaxed);
    // The last cycle may fit only in part: with a capacity of 1000 and 768 frames done, a cycle of
    // 256 stores 232, and later ones store nothing.
    const std::int64_t take = std::min<std::int64_t>(n, me->capacity_ - done);
    if (take <= 0 || me->cycles_ > me->capacity_ / 16) {
        return 0;
    }
    // Recording starts with the first cycle after activation, so frame 0 is
    // the first frame of a cycle; it is silence until the connections exist.
    for (std::size_t c = 0; c < me->ports_.size(); ++c) {
        const auto* in = static_cast<const float*>(jack_port_get_buffer(me->ports_[c], n));
        std::copy(in, in + take, me->data_[c].get() + done);
    }
    jack_nframes_t current = 0;
    jack_time_t now = 0, next = 0;
    float period = 0.0f;
    jack_get_cycle_times(me->client_, &current, &now, &next, &period);
    me->cycleTimes_[me->cycles_] = now;
    me->cycleStarts_[me->cycles_] = done;
    me->cycleFrames_[me->cycles_] = current;
    // The full length is kept even when fewer frames were stored, since cyclesMissedBefore()
    // compares it with the step in frame time.
    me->cycleSizes_[me->cycles_] = n;
    ++me->cycles_;
    // Released after the entry is filled in, so a reader that acquires this count finds every
    // entry below it complete.
    me->cyclesDone_.store(me->cycles_, std::memory_order_release);
    me->frames_.store(done + take, std::memory_order_release);
    return 0;
}

int JackCapture::xrun(void* self) {
    static_cast<JackCapture*>(self)->xruns_.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

// Asking for more frames than the capacity can only end in the timeout.
bool JackCapture::waitFrames(std::int64_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (frames() < n) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool JackCapture::waitForLevel(double level, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The last 50 ms, 2400 frames at 48 kHz. Older sound doesn't count, and only the first channel
    // is looked at.
    const auto window = static_cast<std::size_t>(rate() * 0.05);
    for (;;) {
        const std::vector<float> x = channel(0);
        if (x.size() > window && testsupport::rms(x, x.size() - window, x.size()) > level) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The count is read first and frames below it are never rewritten, so the copy is consistent while
// recording goes on. A channel that doesn't exist throws from at().
std::vector<float> JackCapture::channel(std::size_t c) const {
    const std::int64_t n = frames();
    const float* d = data_.at(c).get();
    return std::vector<float>(d, d + n);
}

jack_time_t JackCapture::cycleTime(std::int64_t f) const {
    const std::int64_t cycles = cyclesDone_.load(std::memory_order_acquire);
    // The last cycle whose first frame is at or before f.
    const std::int64_t* begin = cycleStarts_.get();
    const std::int64_t* end = begin + cycles;
    // With cycles starting at 0, 256 and 512, frame 300 finds 512, and the entry before it, 256,
    // is the one wanted. Frames not recorded yet give 0.
    const std::int64_t* it = std::upper_bound(begin, end, f);
    if (it == begin || f >= frames()) {
        return 0;
    }
    return cycleTimes_[static_cast<std::size_t>(it - begin - 1)];
}

// Gives a count only when f is exactly the first frame of a cycle that has a recorded one before
// it; any other frame gives 0.
std::int64_t JackCapture::cyclesMissedBefore(std::int64_t f) const {
    const std::int64_t cycles = cyclesDone_.load(std::memory_order_acquire);
    const std::int64_t* begin = cycleStarts_.get();
    const std::int64_t* it = std::lower_bound(begin, begin + cycles, f);
    if (it == begin || it == begin + cycles || *it != f) {
        return 0;
    }
    const auto k = static_cast<std::size_t>(it - begin);
    // Frame times wrap at 2^32; the difference does too.
    const jack_nframes_t step = cycleFrames_[k] - cycleFrames_[k - 1];
    const jack_nframes_t size = cycleSizes_[k - 1];
    // A step equal to the previous cycle's length means no gap. A step of 768 after a cycle of 256
    // gives (768 - 256) / 256 = 2 missed cycles.
    if (size == 0 || step <= size) {
        return 0;
    }
    return static_cast<std::int64_t>((step - size) / size);
}

bool JackCapture::readLate(std::int64_t f) const {
    const std::int64_t cycles = cyclesDone_.load(std::memory_order_acquire);
    const std::int64_t* begin = cycleStarts_.get();
    const std::int64_t* it = std::upper_bound(begin, begin + cycles, f);
    if (it == begin || f >= frames()) {
        return false;
    }
    // The count belongs to a cycle's first frame, so f is moved back to the start of its cycle;
    // all frames of one cycle get the same answer.
    return cyclesMissedBefore(*(it - 1)) > 0;
}

double JackCapture::rate() const {
    return client_ != nullptr ? jack_get_sample_rate(client_) : 0.0;
}

} // namespace testsupport
