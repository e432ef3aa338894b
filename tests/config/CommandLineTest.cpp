/*
 * Checks how argument lists turn into settings or a usage status, first through the parser in this
 * process and at the end through the built program. The tables pair an argument list with the
 * changes it should make to default settings, or with the exit status it should give. Accepted
 * buffer values are then passed on to a real jitter buffer, whose output is watched for writes
 * outside its block. The usage text is compared with a list of options that are themselves put
 * through the parser, so text and parser have to change together. Number parsing is also tried
 * under a locale with a decimal comma, which is process-wide and has to be put back.
 */
#include "config/CommandLine.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/JitterBuffer.h"
#include "support/Process.h"

namespace {

// Builds what main() would get. The pointers borrow from args and the literal, so argv is good
// only while args lives, which covers the call.
ParseResult parse(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"TunvoyReceiver"};
    for (const auto& a : args)
        argv.push_back(a.c_str());
    // The closing null follows the convention for main(), where argv[argc] is null. It is not part
    // of the count.
    argv.push_back(nullptr);
    // The count includes the program name but not the null: {"--gain", "3"} gives 3, while argv
    // holds four pointers.
    return parseCommandLine(static_cast<int>(args.size() + 1), argv.data());
}

// The quotes keep an empty path, shown as "", apart from a missing one, shown as none.
std::string describe(const std::optional<std::string>& s) {
    return s ? "\"" + *s + "\"" : "none";
}

// Used only in failure messages. std::to_string prints six decimals, so two numbers that same()
// tells apart can look alike here.
std::string describe(const RunSettings& s) {
    std::string gain = s.gainDb ? std::to_string(*s.gainDb) : "none";
    return "gain " + gain + ", jitter " + std::to_string(s.jitterMs) + ", max " +
           std::to_string(s.maxMs) + ", buffer " + std::to_string(s.bufferFrames) + ", measure " +
           std::to_string(s.measure) + ", vo " + std::to_string(s.lowLatencyWifi) + ", headless " +
           std::to_string(s.headless) + ", record " + describe(s.recordPath) + ", session " +
           describe(s.recordSessionFolder) + ", process " + describe(s.processIn) + " " +
           describe(s.processOut) + ", port " + std::to_string(s.port) + ", rate " +
           std::to_string(s.sampleRate) + ", web port " + std::to_string(s.webPort) + ", mics " +
           std::to_string(s.mics);
}

// Floats compare by bits, so that nan matches nan and -0 differs from 0.
bool sameFloat(double a, double b) {
    // Two nans match whatever their sign or payload, since nan == nan is false and needs its own
    // test. For 0 and -0 the == holds, but the sign bits differ, so they do not match.
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// Compares field by field, so a setting added to RunSettings has to be added here as well, or a
// wrong value in it passes unnoticed.
bool same(const RunSettings& a, const RunSettings& b) {
    // The order guards the dereferences: if only one side has a gain the first test ends it, and
    // if neither has one, !a.gainDb does.
    bool gain = a.gainDb.has_value() == b.gainDb.has_value() &&
                (!a.gainDb || sameFloat(*a.gainDb, *b.gainDb));
    return gain && sameFloat(a.jitterMs, b.jitterMs) && sameFloat(a.maxMs, b.maxMs) &&
           a.bufferFrames == b.bufferFrames && a.measure == b.measure &&
           a.lowLatencyWifi == b.lowLatencyWifi && a.headless == b.headless &&
           a.recordPath == b.recordPath && a.recordSessionFolder == b.recordSessionFolder &&
           a.processIn == b.processIn && a.processOut == b.processOut && a.port == b.port &&
           a.sampleRate == b.sampleRate && a.webPort == b.webPort && a.mics == b.mics;
}

// One row of the settings table. An empty expect means that the arguments leave the settings at
// their defaults, without being an error.
struct Case {
    std::vector<std::string> args;
    std::function<void(RunSettings&)> expect; // changes from the defaults
};

// Rows that repeat an option show what a later bad value does: it clears --gain, --jitter and
// --record, but leaves --max, --buffer and --web-port as they were. The gain limits are those of
// float: 1e39, -3.5e38 and 0x1p128 would fit a double but exceed about 3.4028e38, while 1e-50
// underflows to 0 and is taken. For --buffer, 4294967295 is the largest 32-bit value and one more
// is refused.
const Case settingCases[] = {
    {{}, [](RunSettings&) {}},
    // --gain: single precision, rule F; a bad or missing value clears it.
    {{"--gain", "3"}, [](RunSettings& s) { s.gainDb = 3.0f; }},
    {{"--gain", "-3.5e0"}, [](RunSettings& s) { s.gainDb = -3.5f; }},
    {{"--gain", "0.1"}, [](RunSettings& s) { s.gainDb = 0.1f; }},
    {{"--gain", "0x1p3"}, [](RunSettings& s) { s.gainDb = 8.0f; }},
    {{"--gain", "+.5"}, [](RunSettings& s) { s.gainDb = 0.5f; }},
    {{"--gain", "3.4e38"}, [](RunSettings& s) { s.gainDb = 3.4e38f; }},
    {{"--gain", "1e-50"}, [](RunSettings& s) { s.gainDb = 0.0f; }},
    {{"--gain", "3", "--gain", "5"}, [](RunSettings& s) { s.gainDb = 5.0f; }},
    // Not finite, in every spelling strtod takes and by overflow: as a value
    // that does not parse.
    {{"--gain", "inf"}, [](RunSettings&) {}},
    {{"--gain", "+inf"}, [](RunSettings&) {}},
    {{"--gain", "-INF"}, [](RunSettings&) {}},
    {{"--gain", "infinity"}, [](RunSettings&) {}},
    {{"--gain", "-Infinity"}, [](RunSettings&) {}},
    {{"--gain", "nan"}, [](RunSettings&) {}},
    {{"--gain", "NAN"}, [](RunSettings&) {}},
    {{"--gain", "-nan"}, [](RunSettings&) {}},
    {{"--gain", "nan(0x7)"}, [](RunSettings&) {}},
    {{"--gain", "nan()"}, [](RunSettings&) {}},
    {{"--gain", "1e39"}, [](RunSettings&) {}},
    {{"--gain", "-3.5e38"}, [](RunSettings&) {}},
    {{"--gain", "0x1p128"}, [](RunSettings&) {}},
    {{"--gain", "3", "--gain", "nan"}, [](RunSettings&) {}},
    {{"--gain", "3", "--gain", "-inf", "--gain", "4"}, [](RunSettings& s) { s.gainDb = 4.0f; }},
    {{"--gain"}, [](RunSettings&) {}},
    {{"--gain", "3", "--gain"}, [](RunSettings&) {}},
    {{"--gain", "3", "--gain", "x"}, [](RunSettings&) {}},
    {{"--gain", ""}, [](RunSettings&) {}},
    {{"--gain", " 3"}, [](RunSettings&) {}},
    {{"--gain", "\t3"}, [](RunSettings&) {}},
    {{"--gain", "\n3"}, [](RunSettings&) {}},
    {{"--gain", "3 "}, [](RunSettings&) {}},
    {{"--gain", "3dB"}, [](RunSettings&) {}},
    {{"--gain", "1,5"}, [](RunSettings&) {}},
    {{"--gain", "0x"}, [](RunSettings&) { /* "0" then a stray "x" */ }},
    {{"--gain", "-"}, [](RunSettings&) {}},
    {{"--gain", "--headless"}, [](RunSettings&) { /* the word is the value */ }},
    // --jitter: double; a bad value means adaptive again.
    {{"--jitter", "10"}, [](RunSettings& s) { s.jitterMs = 10.0; }},
    {{"--jitter", "-5"}, [](RunSettings& s) { s.jitterMs = -5.0; }},
    {{"--jitter", "0x1p3"}, [](RunSettings& s) { s.jitterMs = 8.0; }},
    {{"--jitter", "1.9e17"}, [](RunSettings& s) { s.jitterMs = 1.9e17; }},
    {{"--jitter", "10", "--jitter", "x"}, [](RunSettings&) {}},
    {{"--jitter", "10", "--jitter"}, [](RunSettings&) {}},
    // --max: a bad value keeps the previous one.
    {{"--max", "40"}, [](RunSettings& s) { s.maxMs = 40.0; }},
    {{"--max", "x"}, [](RunSettings&) {}},
    {{"--max", "40", "--max", " 50"}, [](RunSettings& s) { s.maxMs = 40.0; }},
    {{"--max", "40", "--max"}, [](RunSettings& s) { s.maxMs = 40.0; }},
    // --buffer: rule I; a bad value keeps the previous one.
    {{"--buffer", "128"}, [](RunSettings& s) { s.bufferFrames = 128; }},
    {{"--buffer", "+128"}, [](RunSettings& s) { s.bufferFrames = 128; }},
    {{"--buffer", "-0"}, [](RunSettings& s) { s.bufferFrames = 0; }},
    {{"--buffer", "-000"}, [](RunSettings& s) { s.bufferFrames = 0; }},
    {{"--buffer", "4294967295"}, [](RunSettings& s) { s.bufferFrames = 4294967295u; }},
    // Kept as given; the engine asks the server for 16 to 4096.
    {{"--buffer", "1"}, [](RunSettings& s) { s.bufferFrames = 1; }},
    {{"--buffer", "3"}, [](RunSettings& s) { s.bufferFrames = 3; }},
    {{"--buffer", "15"}, [](RunSettings& s) { s.bufferFrames = 15; }},
    {{"--buffer", "4097"}, [](RunSettings& s) { s.bufferFrames = 4097; }},
    {{"--buffer", "00000000000000000000256"}, [](RunSettings& s) { s.bufferFrames = 256; }},
    {{"--buffer", "-1"}, [](RunSettings&) {}},
    {{"--buffer", "4294967296"}, [](RunSettings&) {}},
    {{"--buffer", "99999999999999999999999"}, [](RunSettings&) {}},
    {{"--buffer", "+"}, [](RunSettings&) {}},
    {{"--buffer", "-"}, [](RunSettings&) {}},
    {{"--buffer", ""}, [](RunSettings&) {}},
    {{"--buffer", " 1"}, [](RunSettings&) {}},
    {{"--buffer", "1 "}, [](RunSettings&) {}},
    {{"--buffer", "0x10"}, [](RunSettings&) {}},
    {{"--buffer", "1e2"}, [](RunSettings&) {}},
    {{"--buffer", "++1"}, [](RunSettings&) {}},
    {{"--buffer", "256", "--buffer", "x"}, [](RunSettings& s) { s.bufferFrames = 256; }},
    {{"--buffer"}, [](RunSettings&) {}},
    // Switches.
    {{"--measure"}, [](RunSettings& s) { s.measure = true; }},
    {{"--no-vo"}, [](RunSettings& s) { s.lowLatencyWifi = false; }},
    {{"--headless"}, [](RunSettings& s) { s.headless = true; }},
    {{"--headless", "--measure", "--no-vo", "--headless"},
     [](RunSettings& s) {
         // Switches set a fixed value and do not toggle, so the second --headless changes nothing.
         s.headless = true;
         s.measure = true;
         s.lowLatencyWifi = false;
     }},
    // --record: verbatim text; a missing value clears it.
    {{"--record", "take.f32"}, [](RunSettings& s) { s.recordPath = "take.f32"; }},
    {{"--record", " odd name "}, [](RunSettings& s) { s.recordPath = " odd name "; }},
    {{"--record", "--headless"}, [](RunSettings& s) { s.recordPath = "--headless"; }},
    {{"--record", "a", "--record"}, [](RunSettings&) {}},
    // --record-session: the same rules, beside --record.
    {{"--record-session", "/media/stick"},
     [](RunSettings& s) { s.recordSessionFolder = "/media/stick"; }},
    {{"--record-session", "--headless", "--record", "t.f32"},
     [](RunSettings& s) {
         // The word after --record-session is taken even if it looks like an option, so headless
         // stays off. Reading then resumes with --record as an option.
         s.recordSessionFolder = "--headless";
         s.recordPath = "t.f32";
     }},
    {{"--record-session", "a", "--record-session"}, [](RunSettings&) {}},
    // --process: two verbatim values; each missing one becomes none.
    {{"--process", "in.f32", "out.wav"},
     [](RunSettings& s) {
         // The first value is the input and the second the output; the next row, with one word,
         // fills only the input.
         s.processIn = "in.f32";
         s.processOut = "out.wav";
     }},
    {{"--process", "in.f32"}, [](RunSettings& s) { s.processIn = "in.f32"; }},
    {{"--process"}, [](RunSettings&) {}},
    {{"--process", "a", "b", "--process", "c"}, [](RunSettings& s) { s.processIn = "c"; }},
    {{"--process", "--gain", "3"},
     [](RunSettings& s) {
         // Both words are used up as values, so no gain is set.
         s.processIn = "--gain";
         s.processOut = "3";
     }},
    // --web-port: the digits rule, 0 (off) to 65535; anything else keeps the port.
    {{"--web-port", "8443"}, [](RunSettings& s) { s.webPort = 8443; }},
    {{"--web-port", "0"}, [](RunSettings& s) { s.webPort = 0; }},
    {{"--web-port", "+65535"}, [](RunSettings& s) { s.webPort = 65535; }},
    {{"--web-port", "9000", "--web-port", "65536"}, [](RunSettings& s) { s.webPort = 9000; }},
    {{"--web-port", "-1"}, [](RunSettings&) {}},
    {{"--web-port", " 80"}, [](RunSettings&) {}},
    {{"--web-port"}, [](RunSettings&) {}},
    {{"--web-port", "--headless"}, [](RunSettings&) {}},
    {{"--mics"}, [](RunSettings& s) { s.mics = true; }},
    {{"--mics", "--mics", "--headless"},
     [](RunSettings& s) {
         s.mics = true;
         s.headless = true;
     }},
    {{"--gain", "-3", "--process", "in", "out", "--jitter", "5"},
     [](RunSettings& s) {
         // --process takes exactly two words here, so the --jitter after them is read as an option
         // again.
         s.gainDb = -3.0f;
         s.processIn = "in";
         s.processOut = "out";
         s.jitterMs = 5.0;
     }},
};

// Each row starts from fresh RunSettings, so no row depends on another and the defaults are not
// repeated in the table.
TEST(CommandLine, ReadsSettingsAsTabled) {
    for (const Case& c : settingCases) {
        std::string args;
        for (const auto& a : c.args)
            args += "[" + a + "] ";
        // The brackets make blanks and empty arguments visible in a failure: " 3" shows as [ 3]
        // and "" as [].
        SCOPED_TRACE(args);
        RunSettings expected;
        c.expect(expected);
        ParseResult got = parse(c.args);
        // A value that does not parse is no usage error: "--gain x" leaves the gain unset and
        // parsing goes on.
        EXPECT_FALSE(got.usageStatus.has_value());
        EXPECT_TRUE(same(got.settings, expected))
            << "got      " << describe(got.settings) << "\nexpected " << describe(expected);
    }
}

// Help gives 0 and an error gives 2, and whichever comes first decides: "-h --bogus" gives 0,
// "--bogus -h" gives 2.
TEST(CommandLine, StopsAtTheFirstArgumentThatIsNoOption) {
    struct UsageCase {
        std::vector<std::string> args;
        // -1 is not an exit status; it marks a row that must parse without stopping.
        int status;
    };
    // The jitter limit comes from 64-bit sample counts. At 48 samples a millisecond, 1.93e17 ms is
    // about 9.26e18 samples, above the largest signed value of about 9.22e18. The 1.9e17 in the
    // settings table makes about 9.12e18 and still fits.
    const UsageCase cases[] = {
        {{"-h"}, 0},
        {{"--help"}, 0},
        {{"--headless", "-h"}, 0},
        {{"-h", "--bogus"}, 0},
        {{"--help", "--jitter", "inf"}, 0},
        {{"--gain", "-h"}, -1}, // consumed as the gain value
        {{"--HEADLESS"}, 2},
        {{"--Help"}, 2},
        {{"-help"}, 2},
        {{"--gain=3"}, 2},
        {{"-g", "3"}, 2},
        {{"--head"}, 2},
        {{"word"}, 2},
        {{""}, 2},
        {{"in.f32", "out.wav"}, 2},
        {{"--bogus", "-h"}, 2},
        {{"--measure", "--bogus", "--help"}, 2},
        // A number that parses but makes no whole sample count.
        {{"--jitter", "inf"}, 2},
        {{"--jitter", "-inf"}, 2},
        {{"--jitter", "nan"}, 2},
        {{"--jitter", "1e300"}, 2},
        {{"--jitter", "1.93e17"}, 2},
        {{"--jitter", "-1.93e17"}, 2},
        {{"--max", "inf"}, 2},
        {{"--max", "1e300"}, 2},
        {{"--max", "nan", "--help"}, 2},
        // A negative ceiling would make a negative queue target.
        {{"--max", "-10"}, 2},
        {{"--max", "-0.001"}, 2},
        {{"--max", "-1e-300", "--help"}, 2},
    };
    for (const UsageCase& c : cases) {
        std::string args;
        for (const auto& a : c.args)
            args += "[" + a + "] ";
        SCOPED_TRACE(args);
        ParseResult got = parse(c.args);
        // An empty optional equals no status, so the comparison in the other branch also fails
        // when parsing did not stop.
        if (c.status < 0)
            EXPECT_FALSE(got.usageStatus.has_value());
        else
            EXPECT_EQ(got.usageStatus, c.status);
    }
}

// Small, zero and negative buffer values that the command line accepts give
// jitter buffers whose every rendered block stays inside its bounds, also
// while the reader jumps over a pile-up and starves.
TEST(CommandLine, AcceptedBufferValuesRenderInsideTheBlock) {
    // Negative jitter values are accepted, unlike a negative --max; -0 is accepted for both. The
    // pairs with --max 0 combine a given jitter with the lowest ceiling.
    const std::vector<std::vector<std::string>> accepted = {
        {"--max", "0"},        {"--max", "-0"},
        {"--max", "0.001"},    {"--max", "1"},
        {"--jitter", "0"},     {"--jitter", "-0"},
        {"--jitter", "0.001"}, {"--jitter", "0.03"},
        {"--jitter", "-10"},   {"--jitter", "-1e6"},
        {"--jitter", "1e6"},   {"--jitter", "-10", "--max", "0"},
        {"--max", "1e6"},      {"--jitter", "0.03", "--max", "0"},
    };
    // The guard on each side is 16 blocks long, so a write well outside the block still lands in
    // memory the test owns. The canary lies far from the 0 to 0.5 that samples may have, so it
    // can't be mistaken for output.
    constexpr std::int64_t block = 64;
    constexpr std::int64_t guard = 1024;
    constexpr float canary = -777.0f;
    for (const auto& args : accepted) {
        // Reads two words, so a row needs at least an option and its value.
        SCOPED_TRACE(args[0] + " " + args[1]);
        ParseResult got = parse(args);
        ASSERT_FALSE(got.usageStatus.has_value());
        JitterBuffer jb(got.settings.sampleRate, got.settings.jitterMs, got.settings.maxMs);
        EXPECT_GE(jb.maxTarget(), 0);
        // A packet is 480 samples, 10 ms at 48000 a second. The constant 0.5 gives the output a
        // known upper bound.
        std::vector<float> packet(480, 0.5f);
        // The layout is guard, block, guard: 1024 + 64 + 1024 = 2112 samples, with the block
        // starting at index 1024.
        std::vector<float> out(guard + block + guard, canary);
        std::uint32_t position = 0;
        double arrival = 0.0;
        // Steady packets, then a pile-up of 20 packets, then starvation.
        for (int round = 0; round < 120; ++round) {
            // In each 40 rounds, round 20 brings 20 packets, rounds 31 to 39 bring none and the
            // others one each.
            const int packets = round % 40 == 20 ? 20 : (round % 40 > 30 ? 0 : 1);
            for (int p = 0; p < packets; ++p) {
                // Arrival times move on 10 ms a packet even in the pile-up, so it shows as 9600
                // samples written between reads, not as a burst of equal times.
                arrival += 0.01;
                jb.write(position, packet.data(), static_cast<std::int64_t>(packet.size()),
                         arrival);
                // Positions count samples, so packets follow one another without a gap or overlap.
                position += static_cast<std::uint32_t>(packet.size());
            }
            // Eight blocks take 512 samples a round against 480 in a steady packet, so reading
            // runs slightly ahead. The nine empty rounds ask for 4608 samples with nothing coming
            // in.
            for (int r = 0; r < 8; ++r) {
                jb.read(out.data() + guard, block, 1.0f);
                EXPECT_GE(jb.targetSamples(), 0);
                // Checks both guards at once; the rear one starts at 1024 + 64 = 1088. ASSERT ends
                // the test at the first damaged sample instead of reporting thousands.
                for (std::int64_t i = 0; i < guard; ++i) {
                    ASSERT_EQ(out[static_cast<std::size_t>(i)], canary);
                    ASSERT_EQ(out[static_cast<std::size_t>(guard + block + i)], canary);
                }
                for (std::int64_t i = 0; i < block; ++i) {
                    const float x = out[static_cast<std::size_t>(guard + i)];
                    // A nan fails both comparisons and so fails the test too. The range allows
                    // silence and fades, but no overshoot.
                    ASSERT_TRUE(x >= 0.0f && x <= 0.5f) << x;
                }
            }
        }
    }
}

// Every option the parser takes, with the values that make it valid.
const std::vector<std::vector<std::string>> everyOption = {
    {"--gain", "3"},
    {"--jitter", "5"},
    {"--max", "10"},
    {"--buffer", "128"},
    {"--measure"},
    {"--no-vo"},
    {"--record", "r.f32"},
    {"--record-session", "folder"},
    {"--headless"},
    {"--web-port", "0"},
    {"--mics"},
    {"--process", "in.f32", "out.wav"},
};

// Returns the lines without their line feeds. Text after the last feed is not returned but fails
// the check at the end.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // For "a\nb\n" start goes 0, 2, 4 and ends at the text's size; for "a\nb" it stops at 2, short
    // of the size 3.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "the text ends in a line feed";
    return lines;
}

// The usage text: a synopsis naming every option in brackets, then one line
// for each, indented, that names the option and then describes it. The
// options named are exactly those the parser takes.
TEST(CommandLine, UsageTextNamesAndDescribesEveryOption) {
    const std::vector<std::string> lines = linesOf(usageText);
    // One synopsis line and twelve option lines, as many as everyOption has entries. A new option
    // changes this number, that list and the usage text.
    ASSERT_EQ(lines.size(), 13u);
    // After the program name come one or more bracketed options, each a name with an optional
    // value text. regex_match has to cover the whole line, so stray text fails.
    const std::regex synopsis(R"(usage: TunvoyReceiver( \[--[a-z-]+( [^\]]+)?\])+)");
    EXPECT_TRUE(std::regex_match(lines[0], synopsis)) << lines[0];
    // Group 1 is the option's name; an optional colon and at least one space separate it from the
    // rest.
    const std::regex described(R"(  (--[a-z-]+)(:? +)[^ ].*)");
    std::vector<std::string> named;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, described)) << lines[i];
        // The match holds iterators into lines[i]; storing it as a string makes a copy that
        // outlives m.
        named.push_back(m[1]);
    }
    std::vector<std::string> bracketed;
    const std::regex bracket(R"(\[(--[a-z-]+))");
    // Walks the matches in the synopsis; a default-constructed iterator is the end. The iterator
    // refers to the regex, so bracket has to be a named object that outlives the loop.
    for (auto it = std::sregex_iterator(lines[0].begin(), lines[0].end(), bracket);
         it != std::sregex_iterator(); ++it)
        bracketed.push_back((*it)[1]);

    std::vector<std::string> options;
    for (const auto& args : everyOption) {
        SCOPED_TRACE(args[0]);
        // An unknown name would give status 2, so this ties the list to what the parser really
        // accepts.
        EXPECT_FALSE(parse(args).usageStatus.has_value());
        options.push_back(args[0]);
    }
    // Sorting makes the comparison independent of order but keeps duplicates, so an option
    // described twice still fails.
    std::sort(options.begin(), options.end());
    std::sort(named.begin(), named.end());
    std::sort(bracketed.begin(), bracketed.end());
    EXPECT_EQ(named, options);
    EXPECT_EQ(bracketed, options);
    // Games' users are told to look for these words: they stay as written.
    const auto webPort = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        // The leading spaces rule out the synopsis, and the trailing one makes the name match
        // whole.
        return line.starts_with("  --web-port ");
    });
    ASSERT_NE(webPort + 1, lines.end());
    // Index 1 from the found line is the line after it, so --mics has to follow --web-port
    // directly.
    EXPECT_EQ(webPort[1],
              "  --mics     offer each singer as a microphone to other programs (karaoke games)");
    // The sorted comparison above says nothing about order, so the two neighbours are checked here
    // in the synopsis as well.
    EXPECT_NE(lines[0].find("[--web-port port] [--mics]"), std::string::npos) << lines[0];
}

// Numbers read the same whatever the process locale says about the decimal
// separator.
TEST(CommandLine, NumbersIgnoreTheLocale) {
    // A null name only asks for the current locale. The answer is copied at once, because a later
    // setlocale() call may overwrite the string it points to.
    const char* old = std::setlocale(LC_ALL, nullptr);
    std::string saved = old ? old : "C";
    bool found = false;
    // Systems spell the same locale differently. A name that is not installed returns null and
    // leaves the locale alone, so the skip below has nothing to restore.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
        if (std::setlocale(LC_ALL, name)) {
            found = true;
            break;
        }
    if (!found)
        GTEST_SKIP() << "no locale with a decimal comma installed";
    // With a decimal comma in force, plain strtod would stop "1.5" after the 1 and take "1,5"
    // whole, the reverse of what is expected here.
    std::optional<float> point = parseFloatValue("1.5");
    std::optional<float> comma = parseFloatValue("1,5");
    std::optional<double> jitter = parseDoubleValue("2.5");
    // Restored before the checks, once the three results are held, so that later tests in this
    // process run under the locale they expect.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(point, 1.5f);
    EXPECT_FALSE(comma.has_value());
    EXPECT_EQ(jitter, 2.5);
}

// The real program: usage on standard output only, and the exit statuses.
TEST(CommandLine, ProgramPrintsUsageAndStatus) {
    struct ProgramCase {
        std::vector<std::string> args;
        int status;
    };
    // The last row adds valid options after the bad value: they must not get the program to start
    // after all.
    const ProgramCase cases[] = {
        {{"-h"}, 0},
        {{"--help", "--bogus"}, 0},
        {{"--Headless"}, 2},
        {{"bare"}, 2},
        {{"--jitter", "inf"}, 2},
        {{"--max", "-10"}, 2},
        {{"--max", "-10", "--measure", "--headless"}, 2},
    };
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> argv{testsupport::builtProgram("TunvoyReceiver")};
        // The program's path stays first as argv[0], and the case's arguments follow in order.
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testsupport::ProcessResult r = testsupport::run(argv);
        // A program that kept running instead of printing the usage and leaving would show up
        // here.
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, c.status);
        // The text is the same for status 0 and 2, and goes to standard output even after an
        // error, so a caller can tell the two apart only by the status.
        EXPECT_EQ(r.output, usageText);
        EXPECT_EQ(r.errors, "");
    }
}

} // namespace
