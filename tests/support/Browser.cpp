/*
 * Drives a headless Chromium by turning each command into a JSON string, which one curl process
 * sends to a chromedriver child on the loopback. The constructor starts the driver, waits until it
 * is up and takes the session id out of the first reply. Later commands carry that id in their
 * path, so they need a constructor that succeeded. Replies go back to the caller as raw JSON; only
 * the session id, element ids and screenshots are parsed here.
 */
#include "support/Browser.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sndfile.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

namespace {
const char* const chromium = "/usr/bin/chromium";
const char* const chromedriver = "/usr/bin/chromedriver";
} // namespace

bool browserInstalled() {
    return access(chromium, X_OK) == 0 && access(chromedriver, X_OK) == 0;
}

void writeToneWav(const std::string& path, double hz, double seconds) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return;
    // The fraction of a sample is cut off: 0.5 seconds give 24000 samples.
    std::vector<float> x(static_cast<std::size_t>(48000 * seconds));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] =
            0.5f * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 48000.0));
    sf_write_float(f, x.data(), static_cast<sf_count_t>(x.size()));
    // Closing completes the header with the final length, so the file is ready to be read only
    // after this.
    sf_close(f);
}

Browser::Browser(const std::string& profile, const std::string& wav, int port,
                 const std::vector<std::string>& extraArgs, const std::string& extraOptions)
    : driverPort(port) {
    driver = std::make_unique<Child>(
        std::vector<std::string>{chromedriver, "--port=" + std::to_string(driverPort)});
    // Requests can be answered only once the driver listens. On a timeout the session stays empty,
    // so ok() is false and the destructor sends nothing.
    if (!driver->waitFor("started successfully", 20s)) {
        failure = "chromedriver did not start: " + driver->output();
        return;
    }
    // The inside of a JSON array: each switch brings its own quotes and the last has no comma
    // after it, so whatever is appended below starts with one.
    std::string args = "\"--headless=new\",\"--disable-gpu\",\"--disable-quic\","
                       "\"--no-first-run\",\"--disable-background-networking\","
                       "\"--disable-component-update\",\"--disable-sync\","
                       "\"--ignore-certificate-errors\",\"--use-fake-ui-for-media-stream\","
                       "\"--use-fake-device-for-media-stream\","
                       "\"--allow-loopback-in-peer-connection\","
                       "\"--autoplay-policy=no-user-gesture-required\","
                       "\"--use-file-for-fake-audio-capture=" +
                       wav + "\",\"--user-data-dir=" + profile + "\"";
    // Chromium refuses to start as root with its sandbox.
    if (geteuid() == 0)
        args += ",\"--no-sandbox\"";
    for (const std::string& arg : extraArgs)
        args += ",\"" + arg + "\"";
    // The comma before extraOptions is added only when there are some, since JSON allows no
    // trailing comma.
    const std::string reply =
        call("POST", "/session",
             "{\"capabilities\":{\"alwaysMatch\":{\"browserName\":\"chrome\","
             "\"acceptInsecureCerts\":true,\"goog:chromeOptions\":{\"binary\":\"" +
                 std::string(chromium) + "\",\"args\":[" + args + "]" +
                 (extraOptions.empty() ? "" : "," + extraOptions) + "}}}}");
    std::smatch m;
    if (std::regex_search(reply, m, std::regex("\"sessionId\":\"([0-9a-f]+)\"")))
        session = m[1];
    else
        failure = reply;
}

// The session is ended here because the driver child, a member, is destroyed only after this body
// and can still take the request.
Browser::~Browser() {
    if (!session.empty())
        call("DELETE", "/session/" + session, "");
}

std::string Browser::open(const std::string& url) {
    return call("POST", path("/url"), "{\"url\":\"" + url + "\"}");
}

// Returns the driver's id for the first match, or an empty string when the reply holds none. The
// match points into reply, so it is copied out before returning.
std::string Browser::element(const std::string& css) {
    const std::string reply =
        call("POST", path("/element"), "{\"using\":\"css selector\",\"value\":\"" + css + "\"}");
    std::smatch m;
    std::regex_search(reply, m, std::regex("\"element-[^\"]+\":\"([^\"]+)\""));
    return m.empty() ? std::string() : std::string(m[1]);
}

// Takes two requests: the element is looked up afresh each time, so no id is kept across page
// changes.
std::string Browser::type(const std::string& css, const std::string& text) {
    return call("POST", path("/element/" + element(css) + "/value"), "{\"text\":\"" + text + "\"}");
}

std::string Browser::click(const std::string& css) {
    return call("POST", path("/element/" + element(css) + "/click"), "{}");
}

std::string Browser::text(const std::string& css) {
    return call("GET", path("/element/" + element(css) + "/text"), "");
}

// Quotes and backslashes get a backslash and a line break becomes \n, because a JSON string can't
// hold them raw.
std::string Browser::script(const std::string& js) {
    std::string quoted;
    for (char c : js) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        if (c == '\n')
            quoted += "\\n";
        else
            quoted += c;
    }
    return call("POST", path("/execute/sync"), "{\"script\":\"" + quoted + "\",\"args\":[]}");
}

void Browser::saveScreenshot(const std::string& name) {
    const char* dir = std::getenv("TUNVOY_SCREENSHOTS");
    if (!dir || !*dir)
        return;
    const std::string reply = call("GET", path("/screenshot"), "");
    // Found by hand: std::regex recurses once per character of so long a
    // match.
    const std::string key = "\"value\":\"";
    const std::size_t start = reply.find(key);
    if (start == std::string::npos)
        return;
    // Runs on to the end of the reply; the loop below stops at the first character that isn't a
    // base64 digit, be it padding or the closing quote.
    const std::string text = reply.substr(start + key.size());
    static const std::string digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string png;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        const std::size_t v = digits.find(c);
        if (v == std::string::npos)
            break; // the padding
        bits = (bits << 6) | static_cast<unsigned>(v);
        // Each digit adds six bits, and a byte is taken from the top once eight are waiting. For
        // "TW" the values 19 and 22 make 1238; shifted right by the 4 bits left over, that is 77,
        // "M". Older bits drop out through the mask.
        if ((count += 6) >= 8) {
            count -= 8;
            png += static_cast<char>((bits >> count) & 0xff);
        }
    }
    std::ofstream(std::string(dir) + "/" + name + ".png", std::ios::binary) << png;
}

// The parameters go in unquoted, so a command without any needs "{}".
std::string Browser::devtools(const std::string& command, const std::string& params) {
    return call("POST", path("/goog/cdp/execute"),
                "{\"cmd\":\"" + command + "\",\"params\":" + params + "}");
}

std::string Browser::call(const std::string& method, const std::string& p,
                          const std::string& body) const {
    // curl's own limit of 60 seconds is shorter than the 90 given to run, so curl gives up first.
    std::vector<std::string> argv{"/usr/bin/curl",
                                  "-s",
                                  "--max-time",
                                  "60",
                                  "-X",
                                  method,
                                  "-H",
                                  "Content-Type: application/json"};
    // GET and DELETE pass an empty body and send no data. The other bodies start with a brace, so
    // curl doesn't take them for an @file name.
    if (!body.empty()) {
        argv.push_back("--data-binary");
        argv.push_back(body);
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(driverPort) + p);
    return run(argv, {}, 90s).output;
}

} // namespace testsupport
