/*
 * Offers the singers' voices to other programs as PipeWire capture devices: one per singer and one
 * that carries them all on separate channels. Registry events fill maps of the graph's nodes and
 * ports, and linkAll uses these to link the JACK client's ports to virtual nodes. If the first
 * sync finds no such client, the devices become streams fed from the voice rings, or are given up
 * when there are no rings. Callbacks only flag a lost connection; the timer tears it down and
 * reconnects. State belongs to the loop's thread or its lock, while onProcess runs on PipeWire's
 * data thread.
 */
#include "mics/SingerMicrophones.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include "base/Singers.h"
#include "base/VoiceRings.h"
#include "mics/StreamFeed.h"

const char* const SingerMicrophones::allSingersNode = "tunvoy_singers";
const char* const SingerMicrophones::appearedLine =
    "singers as microphones: tunvoy_singer_1 \u2026 tunvoy_singer_6, tunvoy_singers";

// Counts from 1: slot 0 is "tunvoy_singer_1", the first name in appearedLine.
std::string SingerMicrophones::nodeName(int slot) {
    return "tunvoy_singer_" + std::to_string(slot + 1);
}

namespace {

constexpr const char* noDaemonLine =
    "singers as microphones: none (no PipeWire daemon reachable; on plain jackd see "
    "docs/games.md)";
constexpr const char* notInGraphLine =
    "singers as microphones: none (the receiver's JACK ports are not in PipeWire's graph, "
    "as on plain jackd; see docs/games.md)";
constexpr const char* lostLine =
    "singers as microphones: PipeWire went away; they come back with it";

// The channel of the six-channel device that carries slot k.
std::string auxChannel(std::size_t slot) {
    // Counts from 0, unlike the node and port names. createNodes declares these channels and
    // linkAll searches for them, so both have to use the same spelling.
    return "AUX" + std::to_string(slot);
}

std::string lookup(const spa_dict* props, const char* key) {
    // A null dictionary and an absent key both read as "", so a port without a channel never
    // matches a search for a named one.
    const char* v = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
    return v != nullptr ? v : "";
}

} // namespace

// Everything below runs on the loop's thread (its callbacks) or under its
// lock (start).
struct SingerMicrophones::State {
    std::string jackClient;
    Say say;
    VoiceRings* rings = nullptr; // the voices for streams of our own; none: no such fallback
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    spa_source* timer = nullptr;

    // Null means no connection; onTimer goes by this when it decides whether to connect.
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    // The number of connect's latest sync; onCoreDone ignores answers that carry another one.
    int syncSeq = -1;
    bool lost = false;       // the daemon went away: tear down at the next tick
    bool everSynced = false; // a first connection has seen the graph
    bool gaveUp = false;     // the receiver is not in PipeWire's graph
    bool saidNoDaemon = false;
    bool announced = false; // the devices' line for this connection
    // The receiver is not in PipeWire's graph (plain jackd) and the voices
    // come through rings: the devices are streams of our own, fed from them.
    bool streamMode = false;

    // One capture stream of ours (stream mode): a singer's device or the
    // six-channel one, fed on PipeWire's data thread.
    struct Stream {
        // Destroyed before feed goes, because onProcess reads from the feed.
        pw_stream* stream = nullptr;
        spa_hook listener{};
        std::unique_ptr<StreamFeed> feed;
        std::size_t channels = 1;
    };
    // Held by pointer, because the listener hook and the callback data refer to each Stream by
    // address and must survive growth of the vector.
    std::vector<std::unique_ptr<Stream>> streams;
    static constexpr std::size_t maxStreamFrames = 8192; // PipeWire's largest quantum

    // A daemon object created here, a node or a link, with the proxy that stands for it. Its
    // address is the callback data of onBound, so it must not move while the listener is attached.
    struct Owned {
        State* state = nullptr;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        std::uint32_t id = SPA_ID_INVALID; // the global, once bound
    };
    std::vector<std::unique_ptr<Owned>> nodes; // slot 0..5, then the six-channel one

    struct Port {
        std::uint32_t node = SPA_ID_INVALID;
        bool output = false;
        std::string name;
        std::string channel;
    };
    // The graph as the registry tells it, keyed by global id, with other programs' nodes and ports
    // in it too. The ids hold for one connection only, so disconnect empties both maps.
    std::map<std::uint32_t, std::string> nodeNames;
    std::map<std::uint32_t, Port> ports;
    // Keyed by output port and input port, so that a pair is linked once and can be dropped when
    // either port goes.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<Owned>> links;

    // Sets the first expiry relative to now; after that the timer repeats every second. 1000000
    // splits into 0 s and 1000000 ns, a tick after one millisecond, and 1000000000 into 1 s and 0
    // ns.
    void arm(long nanoseconds) {
        timespec value{nanoseconds / 1000000000L, nanoseconds % 1000000000L};
        timespec interval{1, 0};
        pw_loop_update_timer(pw_thread_loop_get_loop(loop), timer, &value, &interval, false);
    }

    static void destroy(Owned& o) {
        if (o.proxy != nullptr) {
            // The hook comes off first, so that destroying the proxy sends no event to this Owned.
            // The null afterwards makes a second call do nothing.
            spa_hook_remove(&o.listener);
            pw_proxy_destroy(o.proxy);
            o.proxy = nullptr;
        }
    }

    void destroyStreams() {
        for (auto& st : streams) {
            if (st->stream != nullptr) {
                spa_hook_remove(&st->listener);
                pw_stream_destroy(st->stream);
            }
        }
        streams.clear();
        if (rings != nullptr) {
            // Lowered once the streams are gone, the reverse of createStreams, which raises it
            // after making them.
            rings->on.store(false, std::memory_order_release);
            // Stats::tick copies these delays for display, so a value left here would still show
            // after its stream has ended.
            for (auto& ms : rings->streamDelayMs)
                ms.store(0.0, std::memory_order_relaxed);
        }
    }

    // PipeWire's data thread. Wait-free but for PipeWire's own buffer
    // exchange: no allocation, no lock. The stream's next buffer, filled
    // from its ring.
    static void onProcess(void* data) {
        Stream& st = *static_cast<Stream*>(data);
        // Null means that no buffer is free in this cycle; there is nothing to fill or hand back.
        pw_buffer* b = pw_stream_dequeue_buffer(st.stream);
        if (b == nullptr)
            return;
        spa_data& d = b->buffer->datas[0];
        if (d.data != nullptr && d.chunk != nullptr) {
            // Bytes per frame of interleaved samples: 4 for one channel, 24 for six.
            const auto stride = static_cast<std::uint32_t>(sizeof(float) * st.channels);
            std::size_t frames = d.maxsize / stride;
            // A request of 0 expresses no wish, so the buffer's size decides. A mono buffer of
            // 8192 bytes holds 2048 frames, and a request for 1024 cuts that to 1024, or 4096
            // bytes.
            if (b->requested > 0)
                frames = std::min<std::size_t>(frames, b->requested);
            frames = std::min(frames, st.feed->maxFrames);
            st.feed->read(static_cast<float*>(d.data), frames);
            d.chunk->offset = 0;
            d.chunk->stride = static_cast<std::int32_t>(stride);
            d.chunk->size = static_cast<std::uint32_t>(frames * stride);
        }
        // Handed back even when it could not be filled, or the stream would run out of buffers.
        pw_stream_queue_buffer(st.stream, b);
    }

    static pw_stream_events makeStreamEvents() {
        // Zeroed first, so that the events not set here have null callbacks, which PipeWire skips.
        // The other event tables are built the same way.
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = &onProcess;
        return e;
    }
    static const pw_stream_events streamEvents;

    // Makes one capture device fed from ring. Returns false when the stream could not be created
    // or connected; the caller goes on with the other devices either way.
    bool createStream(const std::string& name, const std::string& description,
                      SpscRing<float>& ring, std::size_t channels) {
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_NODE_NAME,
            name.c_str(), PW_KEY_NODE_DESCRIPTION, description.c_str(), PW_KEY_PRIORITY_SESSION,
            "0", PW_KEY_PRIORITY_DRIVER, "0", "node.virtual", "true", nullptr);
        auto st = std::make_unique<Stream>();
        st->channels = channels;
        // Made before the stream is connected, because onProcess may run from then on and uses the
        // feed unchecked. Its rate matches the 48000 offered in the format below.
        st->feed = std::make_unique<StreamFeed>(ring, channels, 48000.0, maxStreamFrames,
                                                rings->lastBlock);
        // pw_stream_new takes the properties.
        st->stream = pw_stream_new(core, name.c_str(), props);
        if (st->stream == nullptr)
            return false;
        pw_stream_add_listener(st->stream, &st->listener, &streamEvents, st.get());
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = 48000;
        info.channels = static_cast<std::uint32_t>(channels);
        // AUX positions keep the voices apart as numbered channels, where speaker positions could
        // be mixed or remapped: six channels become AUX0 to AUX5.
        if (channels == 1) {
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        } else {
            for (std::size_t c = 0; c < channels; ++c)
                info.position[c] = SPA_AUDIO_CHANNEL_AUX0 + static_cast<std::uint32_t>(c);
        }
        // The format is built inside this buffer and params points into it, so it has to last
        // until pw_stream_connect returns.
        std::uint8_t buffer[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer, sizeof buffer);
        const spa_pod* params[1] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        // MAP_BUFFERS gives onProcess a memory address to write to, and RT_PROCESS has it called
        // on the data thread instead of this loop's thread.
        const int connected = pw_stream_connect(
            st->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
            params, 1);
        // Kept even when the connect failed, so that destroyStreams frees the stream.
        streams.push_back(std::move(st));
        return connected >= 0;
    }

    // The seven devices as streams of our own, fed from the rings.
    void createStreams() {
        bool ok = true;
        // createStream stands to the left of && ok, so one failed device does not keep the later
        // ones from being tried; it only holds back the line that announces them.
        for (std::size_t slot = 0; slot < singerCount; ++slot)
            ok =
                createStream(nodeName(static_cast<int>(slot)),
                             "Tunvoy Singer " + std::to_string(slot + 1), rings->single(slot), 1) &&
                ok;
        ok = createStream(allSingersNode, "Tunvoy Singers", rings->all(), singerCount) && ok;
        rings->on.store(true, std::memory_order_release);
        // Ticks once a second from now on: each stream's delay for the
        // control window.
        arm(1000000000L);
        if (ok && !announced) {
            announced = true;
            say(appearedLine);
        }
    }

    // Takes down everything that belongs to one connection, users before what they use: streams,
    // links, nodes, registry, core. everSynced, streamMode and gaveUp are left alone, because they
    // decide how, and whether, the next connection is made. Must not run inside a callback of the
    // objects it destroys.
    void disconnect() {
        destroyStreams();
        for (auto& [key, link] : links)
            destroy(*link);
        links.clear();
        for (auto& node : nodes)
            destroy(*node);
        nodes.clear();
        if (registry != nullptr) {
            spa_hook_remove(&registryListener);
            // A registry is itself a proxy and is destroyed as one.
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
            registry = nullptr;
        }
        if (core != nullptr) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
            core = nullptr;
        }
        nodeNames.clear();
        ports.clear();
        // Lets the devices be announced again after a reconnection.
        announced = false;
        lost = false;
    }

    // Asks the daemon for a virtual source with the given channel positions. The result is never
    // null: if the request fails, its id stays invalid, findPort finds no ports for it, and the
    // other nodes keep their places in the list.
    std::unique_ptr<Owned> createNode(const std::string& name, const std::string& description,
                                      const char* positions) {
        pw_properties* props = pw_properties_new(
            "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, name.c_str(),
            PW_KEY_NODE_DESCRIPTION, description.c_str(), PW_KEY_MEDIA_CLASS,
            "Audio/Source/Virtual", "audio.position", positions, PW_KEY_OBJECT_LINGER, "false",
            // Below every real microphone when the session manager picks the
            // default one (a computer with none may still get one of these);
            // never the graph's driver.
            PW_KEY_PRIORITY_SESSION, "0", PW_KEY_PRIORITY_DRIVER, "0", "node.virtual", "true",
            "monitor.channel-volumes", "false", nullptr);
        auto owned = std::make_unique<Owned>();
        owned->state = this;
        owned->proxy = static_cast<pw_proxy*>(pw_core_create_object(
            core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
        // The request has already been written out from the dictionary, so the properties can go.
        pw_properties_free(props);
        if (owned->proxy != nullptr)
            pw_proxy_add_listener(owned->proxy, &owned->listener, &ownedEvents, owned.get());
        return owned;
    }

    // The order is a contract with linkAll, which takes nodes[slot] for a singer's own device and
    // the last node for the shared one.
    void createNodes() {
        for (std::size_t slot = 0; slot < singerCount; ++slot)
            nodes.push_back(createNode(nodeName(static_cast<int>(slot)),
                                       "Tunvoy Singer " + std::to_string(slot + 1), "MONO"));
        // For six singers the text is "[ AUX0 AUX1 AUX2 AUX3 AUX4 AUX5 ]".
        std::string positions = "[";
        for (std::size_t slot = 0; slot < singerCount; ++slot)
            positions += " " + auxChannel(slot);
        positions += " ]";
        nodes.push_back(createNode(allSingersNode, "Tunvoy Singers", positions.c_str()));
    }

    // The port of node with the given direction and name or channel.
    std::uint32_t findPort(std::uint32_t node, bool output, const std::string& name,
                           const std::string& channel) const {
        // The node is not bound yet, or not in the graph; a later event brings another attempt.
        if (node == SPA_ID_INVALID)
            return SPA_ID_INVALID;
        // An empty name or channel matches any port. If several ports fit, the lowest global id
        // wins, as the map is ordered.
        for (const auto& [id, p] : ports)
            if (p.node == node && p.output == output && (name.empty() || p.name == name) &&
                (channel.empty() || p.channel == channel))
                return id;
        return SPA_ID_INVALID;
    }

    // The node whose name equals the JACK client's, or invalid when the graph has none. On the
    // first sync this answer chooses between linked nodes and streams.
    std::uint32_t jackNode() const {
        for (const auto& [id, name] : nodeNames)
            if (name == jackClient)
                return id;
        return SPA_ID_INVALID;
    }

    void link(std::uint32_t outNode, std::uint32_t out, std::uint32_t inNode, std::uint32_t in) {
        // linkAll runs again after many graph events, so a port that is still unknown or a pair
        // already linked is a normal case here and does nothing.
        if (out == SPA_ID_INVALID || in == SPA_ID_INVALID || links.count({out, in}) != 0)
            return;
        // Without lingering, the link lasts no longer than this client's hold on it.
        pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", outNode);
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", out);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", inNode);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", in);
        auto owned = std::make_unique<Owned>();
        owned->state = this;
        owned->proxy = static_cast<pw_proxy*>(pw_core_create_object(
            core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
        pw_properties_free(props);
        // Nothing is recorded, so the next linkAll tries this pair again.
        if (owned->proxy == nullptr)
            return;
        pw_proxy_add_listener(owned->proxy, &owned->listener, &ownedEvents, owned.get());
        links[{out, in}] = std::move(owned);
    }

    // Links every singer's JACK port to its device and to its channel of
    // the six-channel one; says so once all are linked.
    void linkAll() {
        // nodes is empty before createNodes and throughout stream mode, which makes the calls from
        // registry events harmless there.
        if (nodes.size() != singerCount + 1)
            return;
        const std::uint32_t jack = jackNode();
        const std::uint32_t all = nodes.back()->id;
        std::size_t linked = 0;
        for (std::size_t slot = 0; slot < singerCount; ++slot) {
            // Ports and bindings arrive in no fixed order, so each of these ids may still be
            // invalid; link passes over such pairs.
            const std::uint32_t out =
                findPort(jack, true, "singer_" + std::to_string(slot + 1), "");
            const std::uint32_t mono = nodes[slot]->id;
            const std::uint32_t in = findPort(mono, false, "", "MONO");
            const std::uint32_t inAll = findPort(all, false, "", auxChannel(slot));
            link(jack, out, mono, in);
            link(jack, out, all, inAll);
            // Counts the pairs on record, two for each singer, so six singers need 12 before the
            // devices are announced. An invalid id is never on record.
            linked += (links.count({out, in}) != 0) + (links.count({out, inAll}) != 0);
        }
        if (linked == 2 * singerCount && !announced) {
            announced = true;
            say(appearedLine);
        }
    }

    // Opens a connection and asks for the graph. Returns false when no daemon answers, and the
    // timer then tries again. The devices are made here only on a reconnection, when their kind is
    // already settled.
    bool connect() {
        core = pw_context_connect(context, nullptr, 0);
        if (core == nullptr) {
            // Said once rather than at every retry, and not at all after an earlier connection,
            // whose loss has its own line.
            if (!saidNoDaemon && !everSynced)
                say(noDaemonLine);
            saidNoDaemon = true;
            return false;
        }
        pw_core_add_listener(core, &coreListener, &coreEvents, this);
        registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
        // The first connection makes its devices once it has seen the graph
        // (onCoreDone): which kind depends on whether the receiver is in it.
        if (everSynced) {
            if (streamMode)
                createStreams();
            else
                createNodes();
        }
        // The daemon answers requests in order, so the answer comes after the registry's list of
        // existing objects, and onCoreDone sees a complete graph.
        syncSeq = pw_core_sync(core, PW_ID_CORE, 0);
        return true;
    }

    // Once a second while there is no connection, and once soon after the
    // daemon went away.
    static void onTimer(void* data, std::uint64_t) {
        State& s = *static_cast<State*>(data);
        // Has work only in stream mode, as streams is otherwise empty. The bound on slot leaves
        // out the last of the seven streams, the shared one.
        for (std::size_t slot = 0; slot < s.streams.size() && slot < singerCount; ++slot)
            s.rings->streamDelayMs[slot].store(
                s.streams[slot]->feed->delayMs.load(std::memory_order_relaxed),
                std::memory_order_relaxed);
        // disconnect clears core and lost, so the check below tries to reconnect in this same tick
        // unless the connection was given up.
        if (s.lost) {
            s.disconnect();
            // (A connection given up on is torn down the same way.)
            if (!s.gaveUp)
                s.say(lostLine);
        }
        if (s.core == nullptr && !s.gaveUp)
            s.connect();
    }

    static void onCoreDone(void* data, std::uint32_t id, int seq) {
        State& s = *static_cast<State*>(data);
        if (id != PW_ID_CORE || seq != s.syncSeq)
            return;
        // The graph as it was at the connection: a receiver on plain jackd
        // has no node here; its devices are streams of our own when the
        // voices come through rings, and there are none without.
        if (!s.everSynced && s.jackNode() == SPA_ID_INVALID && s.rings != nullptr) {
            // Streams of our own instead, from now on.
            s.streamMode = true;
            // Settles the choice for good: after a lost connection, connect makes streams again
            // without looking for the JACK client.
            s.everSynced = true;
            s.createStreams();
            return;
        }
        if (!s.everSynced && s.jackNode() == SPA_ID_INVALID) {
            // Keeps onTimer from connecting again once it has torn this connection down.
            s.gaveUp = true;
            s.say(notInGraphLine);
            s.lost = true; // torn down at the next tick, outside this call
            s.arm(1000000);
            return;
        }
        // The nodes are made only now that the JACK client is known to be in the graph. Their
        // ports are not known yet, so the links follow from onGlobal and onBound.
        if (!s.everSynced) {
            s.everSynced = true;
            s.createNodes();
        }
        s.linkAll();
    }

    static void onCoreError(void* data, std::uint32_t id, int, int res, const char*) {
        State& s = *static_cast<State*>(data);
        // A broken pipe on the core means that the connection itself has ended. The core cannot be
        // destroyed inside its own callback, so this flags the loss and leaves the rest to onTimer
        // a millisecond later.
        if (id == PW_ID_CORE && res == -EPIPE && !s.lost) {
            s.lost = true;
            s.arm(1000000);
        }
    }

    // Records nodes and ports and ignores other kinds of object. Before the first sync it only
    // collects; afterwards each addition may complete a link, so linkAll runs again.
    static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type,
                         std::uint32_t, const spa_dict* props) {
        State& s = *static_cast<State*>(data);
        if (std::string_view(type) == PW_TYPE_INTERFACE_Node) {
            s.nodeNames[id] = lookup(props, PW_KEY_NODE_NAME);
        } else if (std::string_view(type) == PW_TYPE_INTERFACE_Port) {
            const std::string node = lookup(props, PW_KEY_NODE_ID);
            // A port that names no node could never be found by findPort.
            if (node.empty())
                return;
            Port p;
            // Registry properties are text, so the node's id is parsed from decimal.
            p.node = static_cast<std::uint32_t>(std::strtoul(node.c_str(), nullptr, 10));
            p.output = lookup(props, PW_KEY_PORT_DIRECTION) == "out";
            p.name = lookup(props, PW_KEY_PORT_NAME);
            p.channel = lookup(props, PW_KEY_AUDIO_CHANNEL);
            s.ports[id] = std::move(p);
        } else {
            return;
        }
        if (s.everSynced)
            s.linkAll();
    }

    // The id may be of any kind of object; erasing an unknown key does nothing. Links of a
    // vanished port are dropped too, so that linkAll can link afresh when the port returns under a
    // new id.
    static void onGlobalRemove(void* data, std::uint32_t id) {
        State& s = *static_cast<State*>(data);
        s.nodeNames.erase(id);
        s.ports.erase(id);
        for (auto it = s.links.begin(); it != s.links.end();) {
            if (it->first.first == id || it->first.second == id) {
                destroy(*it->second);
                // erase gives the next position, since the erased one can no longer be advanced.
                it = s.links.erase(it);
            } else {
                ++it;
            }
        }
    }

    // The daemon has given the object its global id. A node's ports can be found only through that
    // id, and they may have been announced before it, hence another linkAll.
    static void onBound(void* data, std::uint32_t global) {
        Owned& o = *static_cast<Owned*>(data);
        o.id = global;
        if (o.state->everSynced)
            o.state->linkAll();
    }

    static pw_core_events makeCoreEvents() {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = &onCoreDone;
        e.error = &onCoreError;
        return e;
    }

    static pw_registry_events makeRegistryEvents() {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &onGlobal;
        e.global_remove = &onGlobalRemove;
        return e;
    }

    static pw_proxy_events makeProxyEvents() {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.bound = &onBound;
        return e;
    }

    static const pw_core_events coreEvents;
    static const pw_registry_events registryEvents;
    static const pw_proxy_events ownedEvents;
};

// Listeners keep a pointer to their table, so the tables have static storage and outlast every
// connection.
const pw_core_events SingerMicrophones::State::coreEvents = State::makeCoreEvents();
const pw_registry_events SingerMicrophones::State::registryEvents = State::makeRegistryEvents();
const pw_proxy_events SingerMicrophones::State::ownedEvents = State::makeProxyEvents();
const pw_stream_events SingerMicrophones::State::streamEvents = State::makeStreamEvents();

// Only stores its arguments; PipeWire is first touched in start. The rings are not owned and must
// outlive this object, because the teardown writes to them.
SingerMicrophones::SingerMicrophones(std::string jackClient, Say say, VoiceRings* rings)
    : state(std::make_unique<State>()) {
    state->jackClient = std::move(jackClient);
    state->say = std::move(say);
    state->rings = rings;
}

SingerMicrophones::~SingerMicrophones() {
    // start was never called, so there is nothing to take down.
    if (state->loop == nullptr)
        return;
    // Stopping the thread first means that no loop callback can run during the teardown, which
    // therefore needs no lock. The timer and the context depend on the loop, so the loop goes
    // last.
    pw_thread_loop_stop(state->loop);
    state->disconnect();
    pw_loop_destroy_source(pw_thread_loop_get_loop(state->loop), state->timer);
    pw_context_destroy(state->context);
    pw_thread_loop_destroy(state->loop);
}

// Meant to be called once: it fills the loop, context and timer that the destructor releases.
void SingerMicrophones::start() {
    pw_init(nullptr, nullptr);
    State& s = *state;
    s.loop = pw_thread_loop_new("tunvoy-mics", nullptr);
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    s.timer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), &State::onTimer, &s);
    // Locked before the thread starts, so that no callback sees a half-made connection.
    pw_thread_loop_lock(s.loop);
    pw_thread_loop_start(s.loop);
    // After a failure the timer retries every second. After a success it stays unarmed until
    // createStreams, a lost connection or giving up arms it.
    if (!s.connect())
        s.arm(1000000000L);
    pw_thread_loop_unlock(s.loop);
}
