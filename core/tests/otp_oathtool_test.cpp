// Codes checked against oathtool, an independent implementation of RFC 4226 and RFC 6238.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tessarn/core/otp.h"

namespace tessarn::core {
namespace {

// Runs the command through the shell and collects its standard output; if the pipe cannot be
// opened, the result is empty.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Each byte becomes two lower-case hex digits, high nibble first, which is the key form oathtool
// reads without -b.
std::string hex(const Bytes& data) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : data) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

// The seed sets the starting state, and each byte is taken from bits 16 to 23 of the state after
// one linear congruential step, so the same seed always gives the same key and failures can be
// reproduced.
Bytes key_of_length(std::size_t length, std::uint8_t seed) {
    Bytes key;
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        key.push_back(static_cast<std::uint8_t>(x >> 16));
    }
    return key;
}

// "command -v" prints a path only when the program is found, so empty output means oathtool is
// absent.
bool oathtool_available() { return run("command -v oathtool") != ""; }

// One oathtool run per secret prints several successive codes (-w), keeping the spawns few.
TEST(OtpInterop, MatchesOathtool) {
    if (!oathtool_available()) GTEST_SKIP() << "oathtool is not installed";
    constexpr int kWindow = 3;
    const std::vector<std::size_t> lengths = {10, 20, 64};
    const std::vector<std::uint64_t> times = {0, 59, 1111111109, 1234567890, 4102444800};
    const OtpAlgorithm algorithms[] = {OtpAlgorithm::Sha1, OtpAlgorithm::Sha256,
                                       OtpAlgorithm::Sha512};
    const char* modes[] = {"sha1", "sha256", "sha512"};
    std::uint8_t seed = 1;
    int checked = 0;
    for (std::size_t length : lengths) {
        for (int a = 0; a < 3; ++a) {
            for (std::uint32_t digits = 6; digits <= 8; ++digits) {
                OtpSecret s;
                s.secret = key_of_length(length, seed);
                s.algorithm = algorithms[a];
                s.digits = digits;
                // Seven-digit cases use a 45-second period so that a period other than the default
                // is exercised.
                const std::uint32_t period = digits == 7 ? 45 : 30;
                s.kind = OtpKind::totp(period);
                // The seed rises by one for each case, so cycling through the five times spreads
                // them across lengths and algorithms.
                const std::uint64_t t = times[seed % times.size()];
                // With -w 3, oathtool prints the code at t and the next three windows, so four
                // codes are expected, at t, t+period, t+2·period and t+3·period; 2>&1 puts any
                // oathtool error into the compared text.
                std::string command = "oathtool --totp=" + std::string(modes[a]) + " -s " +
                                      std::to_string(period) + " -d " + std::to_string(digits) +
                                      " -w " + std::to_string(kWindow) + " -N @" +
                                      std::to_string(t) + " " + hex(s.secret);
                std::string expected;
                for (int i = 0; i <= kWindow; ++i)
                    expected +=
                        (i ? "\n" : "") + s.code_at(t + static_cast<std::uint64_t>(i) * period);
                EXPECT_EQ(run(command + " 2>&1"), expected) << command;

                // HOTP through the Base32 form of the key, as users paste it.
                OtpSecret h = s;
                const std::uint64_t counter = seed * 1000u;
                h.kind = OtpKind::hotp(counter);
                h.algorithm = OtpAlgorithm::Sha1;  // oathtool's HOTP is HMAC-SHA-1 only
                command = "oathtool -b --hotp -c " + std::to_string(counter) + " -d " +
                          std::to_string(digits) + " -w " + std::to_string(kWindow) + " " +
                          base32_encode(h.secret);
                expected.clear();
                for (int i = 0; i <= kWindow; ++i)
                    expected += (i ? "\n" : "") +
                                h.code_for_counter(counter + static_cast<std::uint64_t>(i));
                EXPECT_EQ(run(command + " 2>&1"), expected) << command;
                // A HOTP secret's current code comes from its stored counter, not from the clock.
                EXPECT_EQ(h.code_now(), h.code_for_counter(counter));
                checked += 2 * (kWindow + 1);
                ++seed;
            }
        }
    }
    // 3 key lengths × 3 algorithms × 3 digit counts give 27 cases, each with two runs of four
    // codes: 27 × 8 = 216.
    EXPECT_EQ(checked, 216);
}

}  // namespace
}  // namespace tessarn::core
