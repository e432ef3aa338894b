#pragma once

#include <cstdint>
#include <string>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>

// The DNS-SD registration "_tunvoy._udp" in the "local" domain, through the
// Avahi daemon on a thread of its own. Failures are silent: without a daemon
// nothing is published and the receiver works as ever; a name conflict is
// settled with Avahi's alternative name.
class ServiceAdvertiser {
  public:
    // Main thread: starts publishing `name` on `port`. Returns at once.
    ServiceAdvertiser(std::string name, std::uint16_t port);
    // The live mode never ends a registration; this is for tests.
    ~ServiceAdvertiser();
    ServiceAdvertiser(const ServiceAdvertiser&) = delete;
    ServiceAdvertiser& operator=(const ServiceAdvertiser&) = delete;

    // The name the registration was created with.
    const std::string& name() const { return askedName; }

    // The computer's user-visible name: PRETTY_HOSTNAME of /etc/machine-info
    // (what the host name service shows), else the host name, else "Mac".
    static std::string computerName();
    // PRETTY_HOSTNAME from the text of a machine-info file, or "".
    static std::string prettyHostname(const std::string& machineInfo);

  private:
    static void clientCallback(AvahiClient* client, AvahiClientState state, void* self);
    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self);
    void onClient(AvahiClient* client, AvahiClientState state);
    void onGroup(AvahiEntryGroup* group, AvahiEntryGroupState state);
    void connect();
    void addService(AvahiClient* client);

    const std::string askedName;
    const std::uint16_t port;
    std::string currentName; // poll thread only, after the constructor
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
};
