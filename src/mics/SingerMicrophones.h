#pragma once

#include <functional>
#include <memory>
#include <string>

class VoiceRings;

// Each singer offered to other programs as a capture device on PipeWire:
// six mono virtual sources tunvoy_singer_1 .. tunvoy_singer_6 ("Tunvoy
// Singer N") and one six-channel tunvoy_singers whose channel k is singer k,
// linked from the receiver's JACK ports singer_1 .. singer_6 when those are
// in PipeWire's graph (the receiver on PipeWire's JACK). When they are not
// (the receiver on plain jackd beside a PipeWire daemon) and the voices come
// through rings (VoiceRings, written by the audio thread), the seven devices
// are capture streams of this object's own instead, each fed from its ring
// at the graph's clock (StreamFeed, drift followed). The nodes and links
// belong to this object's own connection to the daemon: they go when the
// process does, however it ends. A daemon that goes away is reconnected
// once a second, and the devices come back with it.
//
// All PipeWire work runs on a thread of its own (a pw_thread_loop); nothing
// here touches the audio thread. Lines for the user go to say, from that
// thread.
class SingerMicrophones {
  public:
    using Say = std::function<void(const std::string&)>;

    // jackClient: the JACK client name whose singer_N ports feed the devices;
    // rings: the voices for streams of our own when those ports are not in
    // PipeWire's graph (nullptr: no devices then). Not destroyed before this.
    SingerMicrophones(std::string jackClient, Say say, VoiceRings* rings = nullptr);
    ~SingerMicrophones();
    SingerMicrophones(const SingerMicrophones&) = delete;
    SingerMicrophones& operator=(const SingerMicrophones&) = delete;

    // Starts the thread and the first connection. Says which devices appear,
    // or why none do.
    void start();

    // The node name of singer slot (0-based), and of the six-channel device.
    static std::string nodeName(int slot);
    static const char* const allSingersNode;
    // The line said when the devices appear.
    static const char* const appearedLine;

  private:
    struct State;
    std::unique_ptr<State> state;
};
