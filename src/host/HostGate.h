#pragma once

#include <cstdint>
#include <map>
#include <string>

// Who may use the host page: a request whose key (its X-Host-Key header)
// is the current one, compared in constant time. After maxWrong requests
// without the key or with a wrong one from one address within windowMs of
// the first of them, every request from that address is refused as too
// many for blockMs. At most maxAddresses addresses are remembered (the
// oldest quiet one makes room). Web thread only; the clock is given.
class HostGate {
  public:
    enum class Verdict { allowed, forbidden, tooMany };

    static constexpr int maxWrong = 10;
    static constexpr std::int64_t windowMs = 60000;
    static constexpr std::int64_t blockMs = 60000;
    static constexpr std::size_t maxAddresses = 4096;

    explicit HostGate(std::string key = {});

    // A new key: the old one is refused from now on. A key that is not well
    // formed (HostKey::wellFormed) lets no one in.
    void setKey(std::string key);
    // Counts the keys set so far (1 after the construction).
    std::uint64_t generation() const { return generation_; }

    // The verdict on one request from `address` that sent `key` (nullptr:
    // no key header), at `nowMs`.
    Verdict check(const std::string& address, const char* key, std::int64_t nowMs);

    std::size_t remembered() const { return strikes.size(); }

  private:
    struct Strikes {
        int count = 0;
        std::int64_t firstMs = 0;
        std::int64_t blockedUntilMs = 0; // 0: not blocked
    };
    void makeRoom(std::int64_t nowMs);

    std::string key_;
    std::uint64_t generation_ = 1;
    std::map<std::string, Strikes> strikes;
};
