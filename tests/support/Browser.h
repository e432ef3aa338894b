#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/Process.h"

namespace testsupport {

// Debian's browser and its WebDriver; a browser test is skipped without them.
bool browserInstalled();

// A 16-bit mono WAV of a sine at 48 kHz, amplitude 0.5: a fake microphone.
void writeToneWav(const std::string& path, double hz, double seconds);

// A headless Chromium session through chromedriver's WebDriver protocol
// (plain HTTP with JSON on the loopback, spoken through curl), with a fake
// microphone that plays `wav` and its permission granted, the test
// certificate taken as it is, and loopback addresses for WebRTC.
class Browser {
  public:
    // `extraArgs`: more of Chromium's switches; `extraOptions`: more members
    // of its chromeOptions, as JSON ("\"mobileEmulation\":{...}").
    Browser(const std::string& profile, const std::string& wav, int driverPort = 9515,
            const std::vector<std::string>& extraArgs = {}, const std::string& extraOptions = {});
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    bool ok() const { return !session.empty(); }
    std::string failure; // the driver's answer when no session came

    std::string open(const std::string& url);
    std::string type(const std::string& css, const std::string& text);
    std::string click(const std::string& css);
    // The element's text, as the JSON answer that holds it.
    std::string text(const std::string& css);
    // Runs `js` as the body of a function in the page; the JSON answer
    // that holds what it returns.
    std::string script(const std::string& js);
    // With TUNVOY_SCREENSHOTS set, the page as it shows now, saved there as
    // NAME.png.
    void saveScreenshot(const std::string& name);
    // Runs a DevTools command with its parameters (a JSON object): the
    // JSON answer. Emulation.setDeviceMetricsOverride makes a phone's screen.
    std::string devtools(const std::string& command, const std::string& params);

  private:
    std::string element(const std::string& css);
    std::string path(const std::string& p) const { return "/session/" + session + p; }
    std::string call(const std::string& method, const std::string& p,
                     const std::string& body) const;
    int driverPort;
    std::unique_ptr<Child> driver;
    std::string session;
};

} // namespace testsupport
