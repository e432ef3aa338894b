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

#include "base/Singers.h"

const char* const SingerMicrophones::allSingersNode = "tunvoy_singers";
const char* const SingerMicrophones::appearedLine =
    "singers as microphones: tunvoy_singer_1 \u2026 tunvoy_singer_6, tunvoy_singers";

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
    return "AUX" + std::to_string(slot);
}

std::string lookup(const spa_dict* props, const char* key) {
    const char* v = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
    return v != nullptr ? v : "";
}

} // namespace

// Everything below runs on the loop's thread (its callbacks) or under its
// lock (start).
struct SingerMicrophones::State {
    std::string jackClient;
    Say say;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    spa_source* timer = nullptr;

    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    int syncSeq = -1;
    bool lost = false;       // the daemon went away: tear down at the next tick
    bool everSynced = false; // a first connection has seen the graph
    bool gaveUp = false;     // the receiver is not in PipeWire's graph
    bool saidNoDaemon = false;
    bool announced = false; // the devices' line for this connection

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
    std::map<std::uint32_t, std::string> nodeNames;
    std::map<std::uint32_t, Port> ports;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<Owned>> links;

    void arm(long nanoseconds) {
        timespec value{nanoseconds / 1000000000L, nanoseconds % 1000000000L};
        timespec interval{1, 0};
        pw_loop_update_timer(pw_thread_loop_get_loop(loop), timer, &value, &interval, false);
    }

    static void destroy(Owned& o) {
        if (o.proxy != nullptr) {
            spa_hook_remove(&o.listener);
            pw_proxy_destroy(o.proxy);
            o.proxy = nullptr;
        }
    }

    void disconnect() {
        for (auto& [key, link] : links)
            destroy(*link);
        links.clear();
        for (auto& node : nodes)
            destroy(*node);
        nodes.clear();
        if (registry != nullptr) {
            spa_hook_remove(&registryListener);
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
        announced = false;
        lost = false;
    }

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
        pw_properties_free(props);
        if (owned->proxy != nullptr)
            pw_proxy_add_listener(owned->proxy, &owned->listener, &ownedEvents, owned.get());
        return owned;
    }

    void createNodes() {
        for (std::size_t slot = 0; slot < singerCount; ++slot)
            nodes.push_back(createNode(nodeName(static_cast<int>(slot)),
                                       "Tunvoy Singer " + std::to_string(slot + 1), "MONO"));
        std::string positions = "[";
        for (std::size_t slot = 0; slot < singerCount; ++slot)
            positions += " " + auxChannel(slot);
        positions += " ]";
        nodes.push_back(createNode(allSingersNode, "Tunvoy Singers", positions.c_str()));
    }

    // The port of node with the given direction and name or channel.
    std::uint32_t findPort(std::uint32_t node, bool output, const std::string& name,
                           const std::string& channel) const {
        if (node == SPA_ID_INVALID)
            return SPA_ID_INVALID;
        for (const auto& [id, p] : ports)
            if (p.node == node && p.output == output && (name.empty() || p.name == name) &&
                (channel.empty() || p.channel == channel))
                return id;
        return SPA_ID_INVALID;
    }

    std::uint32_t jackNode() const {
        for (const auto& [id, name] : nodeNames)
            if (name == jackClient)
                return id;
        return SPA_ID_INVALID;
    }

    void link(std::uint32_t outNode, std::uint32_t out, std::uint32_t inNode, std::uint32_t in) {
        if (out == SPA_ID_INVALID || in == SPA_ID_INVALID || links.count({out, in}) != 0)
            return;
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
        if (owned->proxy == nullptr)
            return;
        pw_proxy_add_listener(owned->proxy, &owned->listener, &ownedEvents, owned.get());
        links[{out, in}] = std::move(owned);
    }

    // Links every singer's JACK port to its device and to its channel of
    // the six-channel one; says so once all are linked.
    void linkAll() {
        if (nodes.size() != singerCount + 1)
            return;
        const std::uint32_t jack = jackNode();
        const std::uint32_t all = nodes.back()->id;
        std::size_t linked = 0;
        for (std::size_t slot = 0; slot < singerCount; ++slot) {
            const std::uint32_t out =
                findPort(jack, true, "singer_" + std::to_string(slot + 1), "");
            const std::uint32_t mono = nodes[slot]->id;
            const std::uint32_t in = findPort(mono, false, "", "MONO");
            const std::uint32_t inAll = findPort(all, false, "", auxChannel(slot));
            link(jack, out, mono, in);
            link(jack, out, all, inAll);
            linked += (links.count({out, in}) != 0) + (links.count({out, inAll}) != 0);
        }
        if (linked == 2 * singerCount && !announced) {
            announced = true;
            say(appearedLine);
        }
    }

    bool connect() {
        core = pw_context_connect(context, nullptr, 0);
        if (core == nullptr) {
            if (!saidNoDaemon && !everSynced)
                say(noDaemonLine);
            saidNoDaemon = true;
            return false;
        }
        pw_core_add_listener(core, &coreListener, &coreEvents, this);
        registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
        createNodes();
        syncSeq = pw_core_sync(core, PW_ID_CORE, 0);
        return true;
    }

    // Once a second while there is no connection, and once soon after the
    // daemon went away.
    static void onTimer(void* data, std::uint64_t) {
        State& s = *static_cast<State*>(data);
        if (s.lost) {
            s.disconnect();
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
        // has no node here, and no devices are made for it.
        if (!s.everSynced && s.jackNode() == SPA_ID_INVALID) {
            s.gaveUp = true;
            s.say(notInGraphLine);
            s.lost = true; // torn down at the next tick, outside this call
            s.arm(1000000);
            return;
        }
        s.everSynced = true;
        s.linkAll();
    }

    static void onCoreError(void* data, std::uint32_t id, int, int res, const char*) {
        State& s = *static_cast<State*>(data);
        if (id == PW_ID_CORE && res == -EPIPE && !s.lost) {
            s.lost = true;
            s.arm(1000000);
        }
    }

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type,
                         std::uint32_t, const spa_dict* props) {
        State& s = *static_cast<State*>(data);
        if (std::string_view(type) == PW_TYPE_INTERFACE_Node) {
            s.nodeNames[id] = lookup(props, PW_KEY_NODE_NAME);
        } else if (std::string_view(type) == PW_TYPE_INTERFACE_Port) {
            const std::string node = lookup(props, PW_KEY_NODE_ID);
            if (node.empty())
                return;
            Port p;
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

    static void onGlobalRemove(void* data, std::uint32_t id) {
        State& s = *static_cast<State*>(data);
        s.nodeNames.erase(id);
        s.ports.erase(id);
        for (auto it = s.links.begin(); it != s.links.end();) {
            if (it->first.first == id || it->first.second == id) {
                destroy(*it->second);
                it = s.links.erase(it);
            } else {
                ++it;
            }
        }
    }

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

const pw_core_events SingerMicrophones::State::coreEvents = State::makeCoreEvents();
const pw_registry_events SingerMicrophones::State::registryEvents = State::makeRegistryEvents();
const pw_proxy_events SingerMicrophones::State::ownedEvents = State::makeProxyEvents();

SingerMicrophones::SingerMicrophones(std::string jackClient, Say say)
    : state(std::make_unique<State>()) {
    state->jackClient = std::move(jackClient);
    state->say = std::move(say);
}

SingerMicrophones::~SingerMicrophones() {
    if (state->loop == nullptr)
        return;
    pw_thread_loop_stop(state->loop);
    state->disconnect();
    pw_loop_destroy_source(pw_thread_loop_get_loop(state->loop), state->timer);
    pw_context_destroy(state->context);
    pw_thread_loop_destroy(state->loop);
}

void SingerMicrophones::start() {
    pw_init(nullptr, nullptr);
    State& s = *state;
    s.loop = pw_thread_loop_new("tunvoy-mics", nullptr);
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    s.timer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), &State::onTimer, &s);
    pw_thread_loop_lock(s.loop);
    pw_thread_loop_start(s.loop);
    if (!s.connect())
        s.arm(1000000000L);
    pw_thread_loop_unlock(s.loop);
}
