// Records from an input device by name through PortAudio, as PortAudio
// games (UltraStar Deluxe, Vocaluxe) open a microphone: 16-bit at 44.1 kHz
// by default, one channel unless asked for more, blocking reads, into a WAV
// file.
//
//   tunvoy-portaudio-record DEVICE SECONDS FILE [RATE [CHANNELS]]
//
// DEVICE is the name PortAudio lists: an ALSA device's name, or "jack:" and
// a JACK client's name for PortAudio's JACK host API. Exits 0 when the file
// is written; 2 with the devices it found when DEVICE is not one of them; 1
// on any other failure, with PortAudio's reason.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <portaudio.h>

namespace {

void put16(std::FILE* f, std::uint16_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    std::fwrite(b, 1, 2, f);
}

void put32(std::FILE* f, std::uint32_t v) {
    put16(f, static_cast<std::uint16_t>(v));
    put16(f, static_cast<std::uint16_t>(v >> 16));
}

bool writeWav(const char* path, const std::vector<std::int16_t>& samples, int rate, int channels) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr)
        return false;
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::fwrite("RIFF", 1, 4, f);
    put32(f, 36 + bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    put32(f, 16);
    put16(f, 1); // PCM
    put16(f, static_cast<std::uint16_t>(channels));
    put32(f, static_cast<std::uint32_t>(rate));
    put32(f, static_cast<std::uint32_t>(rate * channels * 2));
    put16(f, static_cast<std::uint16_t>(channels * 2));
    put16(f, 16);
    std::fwrite("data", 1, 4, f);
    put32(f, bytes);
    for (std::int16_t s : samples)
        put16(f, static_cast<std::uint16_t>(s));
    return std::fclose(f) == 0;
}

int fail(const char* what, PaError error) {
    std::printf("%s: %s\n", what, Pa_GetErrorText(error));
    Pa_Terminate();
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        std::printf("usage: tunvoy-portaudio-record DEVICE SECONDS FILE [RATE [CHANNELS]]\n");
        return 1;
    }
    std::string wanted = argv[1];
    const bool jack = wanted.rfind("jack:", 0) == 0;
    if (jack)
        wanted.erase(0, 5);
    const double seconds = std::atof(argv[2]);
    const int rate = argc >= 5 ? std::atoi(argv[4]) : 44100;
    const int channels = argc == 6 ? std::atoi(argv[5]) : 1;
    if (!(seconds > 0.0) || seconds > 60.0 || rate <= 0 || channels < 1 || channels > 64) {
        std::printf("bad seconds, rate or channels\n");
        return 1;
    }
    PaError error = Pa_Initialize();
    if (error != paNoError)
        return fail("cannot start PortAudio", error);

    PaDeviceIndex device = paNoDevice;
    const PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(jack ? paJACK : paALSA);
    std::string listed;
    for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info == nullptr || info->hostApi != api || info->maxInputChannels < 1)
            continue;
        listed += std::string(" \"") + info->name + "\"";
        if (wanted == info->name)
            device = i;
    }
    if (device == paNoDevice) {
        std::printf("no input device \"%s\"; PortAudio lists:%s\n", wanted.c_str(), listed.c_str());
        Pa_Terminate();
        return 2;
    }

    PaStreamParameters in{};
    in.device = device;
    in.channelCount = channels;
    in.sampleFormat = paInt16;
    in.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
    PaStream* stream = nullptr;
    error = Pa_OpenStream(&stream, &in, nullptr, rate, 512, paClipOff, nullptr, nullptr);
    if (error != paNoError)
        return fail("cannot open the device", error);
    error = Pa_StartStream(stream);
    if (error != paNoError)
        return fail("cannot start the stream", error);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    const auto width = static_cast<std::size_t>(channels);
    std::vector<std::int16_t> samples(frames * width);
    for (std::size_t at = 0; at < frames;) {
        const auto n = static_cast<unsigned long>(std::min<std::size_t>(512, frames - at));
        error = Pa_ReadStream(stream, samples.data() + at * width, n);
        // An overflow loses samples but the read still delivers these.
        if (error != paNoError && error != paInputOverflowed)
            return fail("cannot read", error);
        at += n;
    }
    Pa_StopStream(stream);
    Pa_CloseStream(stream);
    Pa_Terminate();
    if (!writeWav(argv[3], samples, rate, channels)) {
        std::printf("cannot write %s\n", argv[3]);
        return 1;
    }
    std::printf("recorded %s at %d Hz\n", wanted.c_str(), rate);
    return 0;
}
