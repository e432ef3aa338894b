// Fuzz target: the offline mode over an arbitrary recording. The first byte
// chooses the variant: bit 0 takes the next 4 bytes as the --gain value,
// bit 1 names the input itself as the output (which must be refused and
// leave the input as it was). The rest is the recording. A written WAV file
// must hold libsndfile's 80-byte header and one finite sample within [-1, 1] for
// every whole 4 bytes of the recording.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "config/Offline.h"
#include "config/RunSettings.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

// A private directory on a memory file system when there is one, so that
// the offline mode's sync costs nothing.
const std::string& workDir() {
    static const std::string dir = [] {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string path = base + "/tunvoy-fuzz-XXXXXX";
        check(mkdtemp(path.data()) != nullptr);
        return path;
    }();
    static const bool cleanUp = [] {
        std::atexit([] {
            unlink((dir + "/in.f32").c_str());
            unlink((dir + "/out.wav").c_str());
            rmdir(dir.c_str());
        });
        return true;
    }();
    (void)cleanUp;
    return dir;
}

std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    std::size_t at = 1;
    RunSettings s;
    if ((mode & 1) != 0 && size >= at + 4) {
        float gain = 0.0f;
        std::memcpy(&gain, data + at, 4);
        s.gainDb = gain;
        at += 4;
    }
    const std::string recording(reinterpret_cast<const char*>(data + at), size - at);
    const std::string in = workDir() + "/in.f32";
    const std::string out = workDir() + "/out.wav";
    std::ofstream(in, std::ios::binary | std::ios::trunc)
        .write(recording.data(), static_cast<std::streamsize>(recording.size()));
    unlink(out.c_str());
    const bool overInput = (mode & 2) != 0;
    s.processIn = in;
    s.processOut = overInput ? in : out;

    const int status = runOffline(s);
    if (overInput) {
        check(status == 1);
        check(readAll(in) == recording);
        return 0;
    }
    check(status == 0);
    const std::string wav = readAll(out);
    const std::size_t n = recording.size() / 4;
    check(wav.size() == 80 + 4 * n);
    check(wav.compare(0, 4, "RIFF") == 0 && wav.compare(36, 4, "fact") == 0 &&
          wav.compare(48, 4, "PAD ") == 0 && wav.compare(72, 4, "data") == 0);
    for (std::size_t i = 0; i < n; ++i) {
        float x = 0.0f;
        std::memcpy(&x, wav.data() + 80 + 4 * i, 4);
        check(std::isfinite(x) && std::fabs(x) <= 1.0f);
    }
    return 0;
}
