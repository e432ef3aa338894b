/*
 * Publishes one UDP service through Avahi and finds the computer's display name for it. The
 * constructor creates the client, whose state callback adds the service once the daemon runs; a
 * name collision leads to another name and a new attempt, a lost daemon to a new client. The
 * client, group and current name have no lock: the constructor's thread uses them until the poll
 * thread starts, then the callbacks do, and the destructor only after stopping that thread.
 */
#include "net/ServiceAdvertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

constexpr const char* serviceType = "_tunvoy._udp";
constexpr const char* serviceDomain = "local";

// The value of a shell-style assignment as systemd writes it: quoted with
// '...' or "..." (backslash escapes inside double quotes), or bare.
std::string unquote(const std::string& value) {
    // Quotes may open and close inside a value: ab"c d"e gives abc de. An unclosed quote runs to
    // the end, and a final backslash is kept.
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            else if (c == '\\' && quote == '"' && i + 1 < value.size())
                out += value[++i];
            else
                out += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '\\' && i + 1 < value.size()) {
            out += value[++i];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

std::string ServiceAdvertiser::prettyHostname(const std::string& machineInfo) {
    std::istringstream lines(machineInfo);
    std::string line, found;
    const std::string key = "PRETTY_HOSTNAME=";
    while (std::getline(lines, line)) {
        const auto start = line.find_first_not_of(" \t");
        // The key must be the first thing after blanks, so a line commented out with # does not
        // match.
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0)
            continue;
        std::string value = line.substr(start + key.size());
        // Trimmed before unquoting, so that blanks inside the quotes survive.
        while (!value.empty() &&
               (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.pop_back();
        // The last assignment wins, as in a shell, even when it is empty.
        found = unquote(value);
    }
    return found;
}

std::string ServiceAdvertiser::computerName() {
    std::ifstream file("/etc/machine-info");
    if (file) {
        std::stringstream text;
        text << file.rdbuf();
        const std::string pretty = prettyHostname(text.str());
        if (!pretty.empty())
            return pretty;
    }
    // The last byte stays zero, so a truncated name is still terminated.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0')
        return host;
    return "Mac";
}

ServiceAdvertiser::ServiceAdvertiser(std::string name, std::uint16_t servicePort)
    : askedName(std::move(name)), port(servicePort), currentName(askedName) {
    poll = avahi_threaded_poll_new();
    if (!poll)
        return;
    // The client's first callbacks come from inside avahi_client_new, on
    // this thread, before the poll thread runs; later ones on the poll thread.
    connect();
    avahi_threaded_poll_start(poll);
}

ServiceAdvertiser::~ServiceAdvertiser() {
    if (!poll)
        return;
    // Stopping waits for the poll thread to end, so no callback can run while the client is freed.
    avahi_threaded_poll_stop(poll);
    if (client)
        avahi_client_free(client); // frees the entry group too
    avahi_threaded_poll_free(poll);
}

// Callbacks may run before avahi_client_new returns, while the client member is not yet set; they
// therefore work with the client passed to them. On failure the member is null.
void ServiceAdvertiser::connect() {
    int error = 0;
    // NO_FAIL: without a daemon the client waits for one to appear instead
    // of failing, so a daemon started later still gets the registration.
    client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                              &ServiceAdvertiser::clientCallback, this, &error);
}

void ServiceAdvertiser::clientCallback(AvahiClient* c, AvahiClientState state, void* self) {
    static_cast<ServiceAdvertiser*>(self)->onClient(c, state);
}

void ServiceAdvertiser::groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    static_cast<ServiceAdvertiser*>(self)->onGroup(g, state);
}

void ServiceAdvertiser::onClient(AvahiClient* c, AvahiClientState state) {
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        addService(c);
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being (re)registered; publish again once running.
        if (group)
            avahi_entry_group_reset(group);
        break;
    case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
            // The daemon went away: wait for the next one.
            avahi_client_free(c);
            // Freeing the client freed its group as well. Both pointers are cleared before
            // connect(), whose callbacks may reach addService at once and would otherwise use the
            // dead group.
            client = nullptr;
            group = nullptr;
            connect();
        }
        break;
    default:
        break;
    }
}

void ServiceAdvertiser::onGroup(AvahiEntryGroup* g, AvahiEntryGroupState state) {
    if (state != AVAHI_ENTRY_GROUP_COLLISION)
        return;
    char* alternative = avahi_alternative_service_name(currentName.c_str());
    if (alternative) {
        currentName = alternative;
        avahi_free(alternative);
    }
    // The group is emptied but kept, since addService leaves a group with entries alone.
    avahi_entry_group_reset(g);
    addService(avahi_entry_group_get_client(g));
}

void ServiceAdvertiser::addService(AvahiClient* c) {
    if (!group) {
        group = avahi_entry_group_new(c, &ServiceAdvertiser::groupCallback, this);
        if (!group)
            return;
    }
    // The running state can be reported again; a group that still holds the service must not get
    // it twice.
    if (!avahi_entry_group_is_empty(group))
        return;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int result = avahi_entry_group_add_service(
            group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), currentName.c_str(),
            serviceType, serviceDomain, nullptr, port, nullptr);
        // This collision is reported by the add itself, before anything is announced; one found on
        // the network after the commit arrives in onGroup. After ten taken names nothing is
        // published.
        if (result == AVAHI_ERR_COLLISION) {
            char* alternative = avahi_alternative_service_name(currentName.c_str());
            if (!alternative)
                return;
            currentName = alternative;
            avahi_free(alternative);
            continue;
        }
        if (result == AVAHI_OK)
            avahi_entry_group_commit(group);
        return;
    }
}
